/*
 * Runs the worker thread that turns endpoint notifications and re-scan requests into console lines
 * and one `onChange` call per burst. `start` makes three events and the thread; `run` registers
 * the client, then sleeps on the events until the stop event is set. Device changes go through a
 * quiet period before they are drained, while format changes are drained at once. `stop` must
 * signal, join and only then close the handles, because the worker waits on copies of them.
 * Without registration the worker still runs, so requested re-scans keep working.
 */
#include "engine/devices/device_change_monitor.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/devices/com_ref.h"
#include "engine/devices/notification_client.h"
#include "platform/win/com.h"
#include "platform/win/sync.h"
#include "platform/win/thread_start.h"
#include "engine/base/console_line.h"

namespace {

constexpr DWORD kDebounceMs = 300;

void logToStderr(const char* line) {
    printErrLine(line);
}

// Nulling the handle lets a second stop pass over it and lets a later start make a new one.
void closeEvent(HANDLE& event) {
    if (event) CloseHandle(event);
    event = nullptr;
}

}  // namespace

// The worker holds a plain reference to this, so it must outlive the thread. `onChange` and
// `lastFormatLine` are used on the worker without a lock; `hotplug` is atomic because other
// threads poll it.
struct DeviceChangeMonitor::State {
    std::function<void()> onChange;
    HANDLE deviceChangeEvent = nullptr;
    HANDLE stopEvent = nullptr;
    std::thread worker;
    std::atomic<uint32_t> hotplug{kHotplugUnknown};
    std::shared_ptr<FormatQueue> formatQueue = std::make_shared<FormatQueue>();
    std::map<WideString, std::string> lastFormatLine;
    std::shared_ptr<ChangeQueue> changeQueue = std::make_shared<ChangeQueue>();
    // Server threads ask for re-scans while main stops the monitor: the events
    // are closed and cleared under this lock, and signalled only under it.
    std::mutex eventsMutex;
};

// Defined here because State is incomplete in the header, where the unique_ptr is declared.
void DeviceChangeMonitor::StateDeleter::operator()(State* s) const { delete s; }

void DeviceChangeMonitor::create(DeviceChangeMonitor& monitor, std::function<void()> onChange) {
    // Joins any earlier worker before its state is replaced.
    destroy(monitor);
    monitor.current.reset(new State);
    monitor.current->onChange = std::move(onChange);
}

bool DeviceChangeMonitor::start(DeviceChangeMonitor& monitor) {
    State* s = monitor.state();
    if (!s) return false;
    {
        std::lock_guard<std::mutex> lock(s->eventsMutex);
        // Auto-reset: one wake consumes the signal, and several signals before that wake count as
        // one.
        if (!s->deviceChangeEvent) s->deviceChangeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // Manual-reset: once set it stays set, so whichever of the worker's two waits comes next
        // sees it.
        if (!s->stopEvent) s->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    bool formatEvent = false;
    {
        std::lock_guard<std::mutex> lock(s->formatQueue->mutex);
        if (!s->formatQueue->formatChangeEvent)
            s->formatQueue->formatChangeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        formatEvent = s->formatQueue->formatChangeEvent != nullptr;
    }
    // Events that were made stay in the state; a later start reuses them and stop closes them.
    if (!s->deviceChangeEvent || !s->stopEvent || !formatEvent) {
        logToStderr("[DeviceChangeMonitor] CreateEvent failed \u2014 hot-plug disabled");
        return false;
    }
    // A second start while the worker is attached keeps the running thread and reports success.
    if (s->worker.joinable()) return true;
    s->worker = startThread([s] { run(*s); });
    return true;
}

void DeviceChangeMonitor::stop(DeviceChangeMonitor& monitor) {
    State* s = monitor.state();
    if (!s) return;
    {
        // The lock is dropped before the join. Held across it, an `onChange` that calls
        // requestRescan would block on this mutex while stop waits for that same thread.
        std::lock_guard<std::mutex> lock(s->eventsMutex);
        if (s->stopEvent) SetEvent(s->stopEvent);
    }
    if (s->worker.joinable()) {
        // Thrown before any handle is closed, so the worker, which is the caller here, can return
        // to its loop, find the stop event set and finish. destroy depends on this exception to
        // choose detaching.
        if (s->worker.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        s->worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(s->eventsMutex);
        closeEvent(s->deviceChangeEvent);
        closeEvent(s->stopEvent);
    }
    // The queue is shared and can outlive this state, so its handle is cleared under the queue's
    // own mutex rather than eventsMutex.
    std::lock_guard<std::mutex> lock(s->formatQueue->mutex);
    closeEvent(s->formatQueue->formatChangeEvent);
}

void DeviceChangeMonitor::destroy(DeviceChangeMonitor& monitor) noexcept {
    if (!monitor.current) return;
    try {
        stop(monitor);
    } catch (const std::system_error&) {
        // Destroyed from its own worker: the thread cannot be joined, so it is
        // left to end on its own and the state with it.
        monitor.current->worker.detach();
        (void)monitor.current.release();
        return;
    }
    monitor.current.reset();
}

uint32_t DeviceChangeMonitor::hotplugState(const DeviceChangeMonitor& monitor) {
    const State* s = monitor.state();
    if (!s) return kHotplugUnavailable;
    // Relaxed is enough because the value stands alone and announces no other data.
    const uint32_t value = s->hotplug.load(std::memory_order_relaxed);
    return value == kHotplugActive || value == kHotplugUnavailable ? value : kHotplugUnknown;
}

void DeviceChangeMonitor::requestRescan(const DeviceChangeMonitor& monitor) {
    State* s = monitor.state();
    if (!s) return;
    // Holding the lock over both the test and SetEvent keeps stop from closing the handle between
    // them.
    std::lock_guard<std::mutex> lock(s->eventsMutex);
    if (s->deviceChangeEvent) SetEvent(s->deviceChangeEvent);
}

void DeviceChangeMonitor::run(State& s) {
    // The result is kept because only a successful call, S_FALSE included, may be balanced by
    // CoUninitialize at the end.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComRef<IMMDeviceEnumerator> enumerator;
    NotificationClient* client = nullptr;
    bool registered = false;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   enumerator.putVoid())) &&
        enumerator) {
        client = new NotificationClient(s.deviceChangeEvent, s.formatQueue, s.changeQueue);
        registered = SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(client));
    }
    s.hotplug.store(registered ? kHotplugActive : kHotplugUnavailable, std::memory_order_relaxed);
    if (registered)
        logToStdout("[DeviceChangeMonitor] endpoint notifications registered (hot-plug active)");
    else
        logToStderr(
            "[DeviceChangeMonitor] could NOT register endpoint notifications \u2014 automatic hot-plug is "
            "unavailable; the device list will only change when something asks for a re-scan");

    HANDLE formatEvent = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.formatQueue->mutex);
        formatEvent = s.formatQueue->formatChangeEvent;
    }
    // When several events are signalled the lowest index is reported, so stop comes first. Device
    // changes sit second so that the debounce wait can pass just the first two; a format signal
    // meanwhile stays set for the next outer wait.
    const HANDLE waits[3] = {s.stopEvent, s.deviceChangeEvent, formatEvent};
    const EndpointReader reader = readEndpointById;
    const LineSink sink = logToStdout;
    for (bool stopping = false; !stopping;) {
        const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 + 2) {
            drainFormatChanges(*s.formatQueue, s.lastFormatLine, reader, enumerator.get(), sink);
            continue;
        }
        // Index 0 is the stop event; a failed wait also ends the loop here instead of spinning.
        if (woke != WAIT_OBJECT_0 + 1) break;
        // Notices that keep arriving less than the debounce apart postpone the drain.
        for (;;) {
            // Each signal restarts the full 300 ms: notices at 0, 200 and 400 ms give one drain at
            // about 700 ms.
            const DWORD quiet = WaitForMultipleObjects(2, waits, FALSE, kDebounceMs);
            if (quiet == WAIT_OBJECT_0 + 1) continue;
            // Anything but a timeout means stop or a failed wait, and the loop ends without
            // draining or calling back.
            stopping = quiet != WAIT_TIMEOUT;
            break;
        }
        if (stopping) break;
        drainDeviceChanges(*s.changeQueue, reader, enumerator.get(), sink);
        if (!s.onChange) continue;
        try {
            // A re-scan request reaches this call with an empty queue and so without printed
            // lines. A std::exception is reported and the loop goes on; escaping the thread would
            // end the process.
            s.onChange();
        } catch (const std::exception& e) {
            printErrLine(std::string("[DeviceChangeMonitor] onChange threw: ") + e.what());
        }
    }

    // Order matters: unregister while the enumerator and client both exist, and release every COM
    // pointer before leaving the apartment. The reset leaves the ComRef destructor nothing to
    // release afterwards.
    if (registered) enumerator->UnregisterEndpointNotificationCallback(client);
    if (client) client->Release();
    enumerator.reset();
    if (SUCCEEDED(init)) CoUninitialize();
}
