#include "engine/persona/ai_runtime_loader.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/text_env.h"
#include "engine/persona/ai_availability.h"
#include "engine/persona/ort_status.h"
#include "engine/persona/real_time_verdict.h"
#include "platform/win/files.h"
#include "platform/win/library_load.h"
#include "platform/win/onnx_runtime_imports.h"
#include "platform/win/process_env.h"
#include "engine/base/console_line.h"

namespace {

constexpr uint32_t kApiVersion = 23;
constexpr uint32_t kNotProbed = 0xFFFFFFFFu;

std::mutex loaderMutex;
std::atomic<const OrtApi*> apiTable{nullptr};
std::mutex probeMutex;
std::atomic<uint32_t> cachedProbe{kNotProbed};
std::atomic<uint8_t> runtimeMissing{0};

bool isPresentFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(toWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HMODULE loadFrom(const std::string& path) {
    return LoadLibraryExW(toWide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void appendLookedIn(std::string& list, const std::string& entry) {
    if (!list.empty()) list += ", ";
    list += entry;
}

std::vector<std::string> candidateFolders(std::string& lookedIn) {
    std::vector<std::string> folders;
    std::string folder, reason;
    if (modelFolder(folder, &reason))
        folders.push_back(folder);
    else if (!reason.empty())
        appendLookedIn(lookedIn, reason);
    const std::string exe = exeFolder();
    if (!exe.empty()) {
        folders.push_back(exe + "models/");
        folders.push_back(exe);
    }
    return folders;
}

// One folder: the table on success, else its note is added to the list.
const OrtApi* tryFolder(const std::string& folder, std::string& lookedIn) {
    if (!isPresentFile(folder + "onnxruntime.dll")) {
        appendLookedIn(lookedIn, folder);
        return nullptr;
    }
    if (!isPresentFile(folder + "DirectML.dll")) {
        appendLookedIn(lookedIn, folder + " (runtime pack incomplete: DirectML.dll not there yet)");
        return nullptr;
    }
    if (!loadFrom(folder + "DirectML.dll")) {
        appendLookedIn(lookedIn, folder + " (DirectML.dll present but failed to load)");
        return nullptr;
    }
    if (isPresentFile(folder + "onnxruntime_providers_shared.dll")) loadFrom(folder + "onnxruntime_providers_shared.dll");
    if (!loadFrom(folder + "onnxruntime.dll")) {
        appendLookedIn(lookedIn, folder + " (present but failed to load)");
        return nullptr;
    }
    // A runtime too old for the table the engine calls through answers none:
    // calling through it would crash every voice, so the folder counts as failed.
    const OrtApiBase* base = delayLoadedOrtGetApiBase();
    const OrtApi* api = base ? base->GetApi(kApiVersion) : nullptr;
    if (!api) appendLookedIn(lookedIn, folder + " (runtime too old: no C API version 23)");
    return api;
}

// The runtime's own telemetry starts with its first environment, before any
// call of its API could turn it off: it would write a session file and a log
// under the temporary folder, keep a device identifier and a database under
// the user's cache folder, and upload events (and wait for that upload when
// the process ends). Only this variable, read before that first environment,
// stops all of it. It is set while the process starts, before any thread of
// its own runs: a change of the environment later races every thread that
// reads it (a child being started copies it).
bool keepRuntimeTelemetryOff() {
    return SetEnvironmentVariableW(u"ORT_DISABLE_TELEMETRY", u"1") != FALSE;
}

[[maybe_unused]] const bool runtimeTelemetryOff = keepRuntimeTelemetryOff();

}  // namespace

const OrtApi* ortApi() { return apiTable.load(std::memory_order_acquire); }

void loadAiRuntime() {
    std::lock_guard<std::mutex> hold(loaderMutex);
    if (ortApi()) return;
    if (GetModuleHandleW(u"onnxruntime.dll")) {
        const OrtApiBase* base = delayLoadedOrtGetApiBase();
        if (const OrtApi* api = base ? base->GetApi(kApiVersion) : nullptr) {
            apiTable.store(api, std::memory_order_release);
            return;
        }
    }
    std::string lookedIn;
    for (const std::string& folder : candidateFolders(lookedIn)) {
        if (const OrtApi* api = tryFolder(folder, lookedIn)) {
            apiTable.store(api, std::memory_order_release);
            return;
        }
    }
    throw std::runtime_error("the AI runtime (onnxruntime.dll with DirectML.dll) is not available yet (looked in: " +
                             lookedIn +
                             "). The AI runtime downloads with the voice packs; open Vocari and let the first-run "
                             "download finish.");
}

int32_t probeAiRuntime() {
    try {
        loadAiRuntime();
    } catch (const std::exception& error) {
        if (runtimeMissing.exchange(1) == 0)
            printOutLine(std::string("[rvc] DirectML probe deferred (runtime not loaded): ") + error.what());
        return -1;
    }
    runtimeMissing.exchange(0);
    const OrtApi* api = ortApi();
    OrtSessionOptions* options = nullptr;
    int32_t result = 1;
    try {
        ortCheck(api, api->CreateSessionOptions(&options));
        ortCheck(api, api->DisableMemPattern(options));
        ortCheck(api, api->SetSessionExecutionMode(options, ORT_SEQUENTIAL));
        ortCheck(api, delayLoadedAppendDirectML(options, 0));
    } catch (const std::exception& error) {
        printOutLine(std::string("[rvc] DirectML unavailable: ") + error.what());
        result = 0;
    } catch (...) {
        std::printf("[rvc] DirectML unavailable (unknown failure)\n");
        result = 0;
    }
    if (options) api->ReleaseSessionOptions(options);
    std::printf("[rvc] AI voices %s\n", result == 1 ? "available (DirectML ok)" : "UNAVAILABLE on this machine");
    std::fflush(stdout);
    return result;
}

AiAvailability queryAiAvailability() {
    uint32_t probed = cachedProbe.load(std::memory_order_acquire);
    if (probed == kNotProbed) {
        std::lock_guard<std::mutex> hold(probeMutex);
        probed = cachedProbe.load(std::memory_order_acquire);
        if (probed == kNotProbed) {
            const int32_t result = probeAiRuntime();
            if (result == 0 || result == 1) cachedProbe.store(uint32_t(result), std::memory_order_release);
            probed = uint32_t(result);
        }
    }
    AiAvailability availability;
    availability.available = probed == 1;
    if (!availability.available) {
        // A measurement says nothing while AI voices cannot run at all.
        availability.reason = runtimeMissing.load() ? "runtime" : "directml";
        return availability;
    }
    RealTimeVerdict last;
    if (lastRecordedRealTimeVerdict(last)) {
        availability.measured = last.measured;
        availability.blocks = int32_t(last.blocks);
        availability.blockMs = last.medianMs;
        availability.worstMs = last.worstMs;
        availability.deadlineMs = last.deadlineMs;
    }
    return availability;
}
