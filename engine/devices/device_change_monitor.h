#pragma once
// Follows endpoint notifications so the engine's device list stays current: a
// worker debounces device changes (300 ms of quiet), prints them and calls
// `onChange` once; format changes print at once. main owns the handle.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/devices/device_change.h"
#include "engine/devices/device_change_lines.h"

class DeviceChangeMonitor {
public:
    struct State;

    // hotplugState values.
    static constexpr uint32_t kHotplugUnknown = 0;
    static constexpr uint32_t kHotplugActive = 1;
    static constexpr uint32_t kHotplugUnavailable = 2;

    DeviceChangeMonitor() = default;
    ~DeviceChangeMonitor() { destroy(*this); }
    DeviceChangeMonitor(const DeviceChangeMonitor&) = delete;
    DeviceChangeMonitor& operator=(const DeviceChangeMonitor&) = delete;

    // A state with the callback, no events and no thread yet (replaces any earlier one).
    static void create(DeviceChangeMonitor& monitor, std::function<void()> onChange);
    // Makes the events and starts the worker; false when there is no state or
    // an event cannot be made. A thread that cannot start raises std::system_error.
    static bool start(DeviceChangeMonitor& monitor);
    // Stops and joins the worker and closes the events; a second call does nothing.
    static void stop(DeviceChangeMonitor& monitor);
    // stop, then frees the state; the handle is empty afterwards.
    static void destroy(DeviceChangeMonitor& monitor) noexcept;
    // 2 for an empty handle, else what the worker found: 0 not tried yet, 1 registered, 2 refused.
    static uint32_t hotplugState(const DeviceChangeMonitor& monitor);
    // A debounced callback without a queued change; nothing once stopped.
    static void requestRescan(const DeviceChangeMonitor& monitor);
    // The worker's body.
    static void run(State& state);

    // The line of one merged change, naming the endpoint as `snapshot` found it.
    static std::string describeChange(const DeviceChange& change, const std::string& roles,
                                      const EndpointSnapshot& snapshot);
    // Takes everything queued, merges repeats and prints one line per change,
    // then the overflow count when notices did not fit.
    static void drainDeviceChanges(ChangeQueue& queue, const EndpointReader& reader, IMMDeviceEnumerator* enumerator,
                                   const LineSink& sink);
    // Prints each queued endpoint with its current format unless the line equals
    // the last one printed for it, then the overflow count.
    static void drainFormatChanges(FormatQueue& queue, std::map<WideString, std::string>& lastFormatLine,
                                   const EndpointReader& reader, IMMDeviceEnumerator* enumerator,
                                   const LineSink& sink);

    State* state() const { return current.get(); }

private:
    struct StateDeleter {
        void operator()(State* s) const;
    };
    std::unique_ptr<State, StateDeleter> current;
};
