/*
 * Decides whether a simulated call should fail, by matching its name and endpoint against a loaded
 * list of failures. The inline check goes on to the locked search only while the list is
 * non-empty. Two counters per serial, matches still to let through and failures still to give,
 * live outside the list, so they survive a reload.
 */
#include "platform/sim/fault_table.h"

#include <cstring>

namespace {

// Every call that asks the table (FaultTable::check's first argument).
const char* const kFailableCalls[] = {
    "CoCreateInstance(MMDeviceEnumerator)",
    "IMMDeviceEnumerator::EnumAudioEndpoints",
    "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
    "IMMDeviceEnumerator::GetDevice",
    "IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
    "IMMDevice::Activate",
    "IAudioSessionManager2::GetSessionEnumerator",
    "IMMDevice::GetId",
    "IMMDevice::OpenPropertyStore",
    "IAudioClient::Initialize",
    "IAudioClient::GetBufferSize",
    "IAudioClient::GetCurrentPadding",
    "IAudioClient::IsFormatSupported",
    "IAudioClient::GetMixFormat",
    "IAudioClient::GetDevicePeriod",
    "IAudioClient::Start",
    "IAudioClient::Stop",
    "IAudioClient::Reset",
    "IAudioClient::SetEventHandle",
    "IAudioClient::GetService",
    "IAudioClient3::GetSharedModeEnginePeriod",
    "IAudioClient3::InitializeSharedAudioStream",
    "IAudioCaptureClient::GetBuffer",
    "IAudioCaptureClient::GetNextPacketSize",
    "IAudioRenderClient::GetBuffer",
    "DMLCreateDevice",
};

// "IAudioClient::Initialize" -> "Initialize"; a name without "::" is its own method.
const char* methodOf(const char* call) {
    const char* method = std::strstr(call, "::");
    return method ? method + 2 : call;
}

}  // namespace

bool isFailableCall(const std::string& call) {
    for (const char* known : kFailableCalls)
        if (call == known || call == methodOf(known)) return true;
    return false;
}

std::string failableCallNames() {
    std::string names;
    for (const char* known : kFailableCalls) names += std::string(names.empty() ? "" : ", ") + known;
    return names;
}

void FaultTable::load(const std::vector<FailureSpec>& failures) {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<uint64_t, int64_t> next;
    std::map<uint64_t, int64_t> nextPass;
    for (const auto& f : failures) {
        // A serial already known keeps its current counters, so reloading the description does not
        // rearm a spent failure; serials missing from the new list are forgotten.
        auto it = remaining.find(f.serial);
        next[f.serial] = it != remaining.end() ? it->second : f.count;
        auto passing = toPass.find(f.serial);
        nextPass[f.serial] = passing != toPass.end() ? passing->second : f.after;
    }
    remaining = std::move(next);
    toPass = std::move(nextPass);
    entries = failures;
    armed.store(!entries.empty(), std::memory_order_relaxed);
}

HRESULT FaultTable::checkSlow(const char* call, const std::string& endpointId) {
    const char* method = methodOf(call);
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& f : entries) {
        if (f.call != call && f.call != method) continue;
        // An entry without an endpoint id matches on every endpoint.
        if (!f.endpoint.empty() && f.endpoint != endpointId) continue;
        int64_t& left = remaining[f.serial];
        // Zero means spent, and a negative count never runs out. The search goes on, so a later
        // entry can still match.
        if (left == 0) continue;
        // With after 2 and count 1, this entry lets the first two matching calls pass, fails the
        // third and ignores later ones.
        if (int64_t& pass = toPass[f.serial]; pass > 0) {
            --pass;
            continue;
        }
        if (left > 0) --left;
        return f.hr;
    }
    return S_OK;
}
