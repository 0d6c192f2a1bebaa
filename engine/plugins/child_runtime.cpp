/*
 * Pumps JUCE messages, loads one plugin under a deadline and sets up the audio thread for a
 * hosting child. startChildMessageThread has to run first, on the thread that later calls
 * loadChildPlugin, because creation finishes through messages that thread dispatches with
 * childMessagePump. A second thread watches the load and can end the process. The audio thread
 * calls the enter and leave pair on itself, passing the task handle from one to the other.
 */
#include "engine/plugins/child_runtime.h"

#include <dlfcn.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine/plugins/local_plugin_node.h"
#include "engine/plugins/worker_link_layout.h"
#include "platform/win/mmcss.h"
#include "platform/win/sync.h"

namespace {

constexpr auto kLoadDeadline = std::chrono::seconds(30);

// Xlib's default handler exits the process; returning from this one lets the child go on. Xlib
// ignores the returned value.
int logXError(void*, void* event) {
    // XErrorEvent: type, display, resourceid, serial, error_code (a byte).
    struct XErrorHead {
        // The fields must match the start of Xlib's XErrorEvent in order and type, since the event
        // is read through this struct.
        int type;
        void* display;
        unsigned long resource;
        unsigned long serial;
        unsigned char errorCode;
    };
    const auto* head = static_cast<const XErrorHead*>(event);
    std::fprintf(stderr, "[plugin-child] X error %u on resource 0x%lx ignored\n", head->errorCode, head->resource);
    return 0;
}

// JUCE loads libX11 itself; the thread set-up and the error handler have to
// be in place before it opens the display.
void prepareX11() {
    // The handle is never closed, so the library that holds the installed handler stays loaded.
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!x11) return;
    using InitThreads = int (*)();
    using Handler = int (*)(void*, void*);
    using SetHandler = Handler (*)(Handler);
    if (auto init = reinterpret_cast<InitThreads>(dlsym(x11, "XInitThreads"))) init();
    if (auto set = reinterpret_cast<SetHandler>(dlsym(x11, "XSetErrorHandler"))) set(&logXError);
}

}  // namespace

void childMessagePump(int milliseconds, HANDLE handle) {
    auto* messages = juce::MessageManager::getInstance();
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, milliseconds));
    // The body runs before the time is checked, so 0 or a negative time still dispatches once.
    // One-millisecond slices let a signalled handle end the wait soon.
    do {
        messages->runDispatchLoopUntil(1);
        if (handle && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return;
    } while (std::chrono::steady_clock::now() < due);
}

std::unique_ptr<juce::ScopedJuceInitialiser_GUI> startChildMessageThread() {
    prepareX11();
    return std::make_unique<juce::ScopedJuceInitialiser_GUI>();
}

std::unique_ptr<juce::AudioPluginInstance> loadChildPlugin(juce::VST3PluginFormat& format, const std::string& ref,
                                                           uint32_t sampleRate, uint32_t block, const uint32_t& stop,
                                                           int hungExitCode) {
    std::atomic<bool> finished{false};
    const auto due = std::chrono::steady_clock::now() + kLoadDeadline;
    std::thread watch([&] {
        while (!finished.load()) {
            if (linkLoad(stop) != 0 || std::chrono::steady_clock::now() >= due) {
                // _Exit runs no destructors and need not flush streams, hence the flush before it.
                std::fflush(stderr);
                std::_Exit(hungExitCode);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::unique_ptr<juce::AudioPluginInstance> instance;
    if (const auto description = pluginDescriptionFromRef(format, ref)) {
        // The callback shares ownership of both, so one that comes after the wait was given up
        // still writes to live memory.
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto result = std::make_shared<std::unique_ptr<juce::AudioPluginInstance>>();
        format.createPluginInstanceAsync(*description, sampleRate, static_cast<int>(block),
                                         [done, result](std::unique_ptr<juce::AudioPluginInstance> made,
                                                        const juce::String&) {
                                             *result = std::move(made);
                                             // Stored after the result, so whoever sees true finds
                                             // the instance in place.
                                             done->store(true);
                                         });
        while (!done->load() && linkLoad(stop) == 0 && std::chrono::steady_clock::now() < due)
            childMessagePump(20);
        if (done->load()) instance = std::move(*result);
    }
    finished.store(true);
    watch.join();
    return instance;
}

HANDLE enterChildAudioThread() {
    // These bits belong to the calling thread alone, so the call must be made on the audio thread
    // itself.
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
    if (!task) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    return task;
}

void leaveChildAudioThread(HANDLE task) {
    if (task) AvRevertMmThreadCharacteristics(task);
}

bool childParentGone(uint32_t parentPid, HANDLE parent) {
    // A pid of 0 means no parent was named, so the child never counts it as gone. With a pid, a
    // null handle counts as gone, and the zero timeout only polls.
    if (parentPid == 0) return false;
    return !parent || WaitForSingleObject(parent, 0) == WAIT_OBJECT_0;
}

bool childCanShowWindows() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }
