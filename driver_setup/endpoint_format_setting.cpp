// --set-endpoint-format [--force]: writes 48000 Hz / 2ch / 32-bit float into
// every bus endpoint that stores another rate (every one with --force),
// through the policy interface the Sound control panel uses, and checks that
// the write took. It never reverts a format.
#include "driver_setup/bus_endpoints.h"
#include "driver_setup/com_release.h"
#include "driver_setup/driver_setup.h"
#include "driver_setup/setup_log.h"
#include "platform/win/clock.h"
#include "platform/win/policy_config.h"

namespace {

// The driver's endpoints appear a while after its device starts, and longer after a restart.
constexpr ULONGLONG kEndpointWaitMs = 30000;
// At this pace the 30-second wait comes to about 60 listings.
constexpr DWORD kListPollMs = 500;
// Five readings with a pause before all but the first: at most 4 * 200 = 800 ms of sleeping for
// each endpoint.
constexpr int kCheckAttempts = 5;
constexpr DWORD kCheckPauseMs = 200;

// The stored format, or nullopt when the endpoint cannot be opened.
std::optional<StoredFormat> readEndpointFormat(IMMDeviceEnumerator* enumerator, const WideString& id) {
    IMMDevice* endpoint = nullptr;
    // Opened anew by id for each reading, so no endpoint object is held across the write.
    if (FAILED(enumerator->GetDevice(id.c_str(), &endpoint)) || !endpoint) return std::nullopt;
    StoredFormat format = readStoredDeviceFormat(endpoint);
    releaseCom(endpoint);
    return format;
}

// Re-reads until the target shows; a reading that cannot be made keeps the last one.
StoredFormat waitForTarget(IMMDeviceEnumerator* enumerator, const WideString& id, StoredFormat last) {
    // The first reading is made without a pause, so a write that shows at once costs no wait. When
    // the target never shows, the last reading made is returned for the caller to report.
    for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
        if (attempt > 0) Sleep(kCheckPauseMs);
        if (auto now = readEndpointFormat(enumerator, id)) last = *now;
        if (isTargetFormat(last)) break;
    }
    return last;
}

}  // namespace

// Needs two COM objects: the enumerator to find and read endpoints, the policy object to write
// them. Both are released by hand, so each early return after their creation must release what
// exists by then.
int DriverSetup::setEndpointFormat(bool force) {
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr) || !enumerator) {
        // The cast through uint32_t keeps a negative HRESULT to its 8 hex digits where long is
        // wider.
        logMessage("FAILED CoCreateInstance(MMDeviceEnumerator): hr=0x%08lX", (unsigned long)uint32_t(hr));
        return ERROR_NOT_SUPPORTED;
    }
    IPolicyConfig* policy = nullptr;
    hr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig, reinterpret_cast<void**>(&policy));
    if (FAILED(hr) || !policy) {
        logMessage("FAILED CoCreateInstance(PolicyConfig): hr=0x%08lX -- this Windows build does not expose the "
                   "interface the Sound applet uses, so the bus format cannot be set from here",
                   (unsigned long)uint32_t(hr));
        releaseCom(enumerator);
        return ERROR_NOT_SUPPORTED;
    }

    const ULONGLONG started = GetTickCount64();
    std::vector<EndpointEntry> buses;
    // An empty list means the endpoints may still be coming, so it is polled again; a failed
    // listing ends the command at once. The deadline is tested after a listing, so at least one is
    // always made.
    for (;;) {
        hr = listBusCaptureEndpoints(enumerator, buses);
        if (FAILED(hr)) {
            logMessage("FAILED EnumAudioEndpoints(eCapture): hr=0x%08lX", (unsigned long)uint32_t(hr));
            releaseCom(policy);
            releaseCom(enumerator);
            return ERROR_NOT_SUPPORTED;
        }
        if (!buses.empty()) break;
        if (GetTickCount64() - started >= kEndpointWaitMs) {
            logMessage("no active \"%s\" capture endpoint appeared within %lu ms, nothing to set (run --status: either "
                       "the device has not started, or the restart the driver asked for has not happened yet)",
                       kBusNameStem, (unsigned long)kEndpointWaitMs);
            releaseCom(policy);
            releaseCom(enumerator);
            return kExitNotFound;
        }
        Sleep(kListPollMs);
    }
    logMessage("%zu \"%s\" capture endpoint(s) found", buses.size(), kBusNameStem);

    // Each bus adds to exactly one of these, so the three sum to buses.size().
    size_t written = 0, leftAlone = 0, failed = 0;
    WAVEFORMATEXTENSIBLE target = targetBusFormat();
    for (const EndpointEntry& bus : buses) {
        // The endpoint may have gone since it was listed. That counts as a failure of this bus,
        // and the others are still handled.
        std::optional<StoredFormat> before = readEndpointFormat(enumerator, bus.id);
        if (!before) {
            logMessage("FAILED %s: could not reopen the endpoint", bus.name.c_str());
            ++failed;
            continue;
        }
        std::string beforeText = describeFormat(*before);
        // Without --force the rate alone decides: 48000 Hz at 16 bits is left alone, 44100 Hz is
        // rewritten. An endpoint with no stored format skips this test and is written in either
        // case.
        if (!force && before->formatStored) {
            if (before->rate == kTargetRate) {
                logMessage("%s: %s stored, left alone (already at %lu Hz)", bus.name.c_str(), beforeText.c_str(),
                           (unsigned long)kTargetRate);
                ++leftAlone;
                continue;
            }
            logMessage("%s: %s stored -- not %lu Hz, correcting", bus.name.c_str(), beforeText.c_str(),
                       (unsigned long)kTargetRate);
        }
        // Format is the head of the extensible structure, and its cbSize of 22 tells the callee
        // that the rest follows. The result code is just logged; success is judged by reading the
        // format back.
        HRESULT setHr = policy->SetDeviceFormat(bus.id.c_str(), &target.Format, &target.Format);
        // Starting from the earlier format means that, if no reading can be made, the comparison
        // falls back on what was stored before.
        StoredFormat after = waitForTarget(enumerator, bus.id, *before);
        if (isTargetFormat(after)) {
            logMessage("%s: %s -> %s (hr=0x%08lX)", bus.name.c_str(), beforeText.c_str(), describeFormat(after).c_str(),
                       (unsigned long)uint32_t(setHr));
            ++written;
        } else {
            logMessage("FAILED %s: still %s after SetDeviceFormat (was %s, hr=0x%08lX)", bus.name.c_str(),
                       describeFormat(after).c_str(), beforeText.c_str(), (unsigned long)uint32_t(setHr));
            ++failed;
        }
    }
    logMessage("endpoint format: %zu endpoint(s), %zu written to %lu Hz, %zu left as found, %zu failed", buses.size(),
               written, (unsigned long)kTargetRate, leftAlone, failed);
    releaseCom(policy);
    releaseCom(enumerator);
    // One failed bus is enough for the failure code, even when others were written.
    return failed ? kExitFunctionFailed : ERROR_SUCCESS;
}
