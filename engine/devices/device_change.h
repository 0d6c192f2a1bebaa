#pragma once
// What endpoint notifications leave for the change monitor's worker: one record
// per device notice and the two bounded queues the notification client appends
// to, shared with the client, which may still deliver after the monitor let go.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/win/handles.h"
#include "platform/win/types.h"

// A queue never holds more than this many entries; the rest are only counted.
constexpr size_t kChangeQueueCapacity = 64;

enum DeviceChangeKind : uint32_t {
    kChangeState = 0,
    kChangeAdded = 1,
    kChangeRemoved = 2,
    kChangeDefault = 3,
};

struct DeviceChange {
    uint32_t kind = kChangeState;
    WideString endpointId;  // empty when the notice named none
    uint32_t newState = 0;  // state changes only
    uint32_t flow = 0;      // default changes only
    uint32_t role = 0;      // default changes only
};

struct ChangeQueue {
    std::mutex mutex;
    std::vector<DeviceChange> pendingChanges;
    uint64_t changesDropped = 0;
    ChangeQueue() { pendingChanges.reserve(kChangeQueueCapacity); }
};

struct FormatQueue {
    std::mutex mutex;
    std::vector<WideString> pendingFormatIds;  // distinct ids
    uint64_t formatDropped = 0;
    // Set under the mutex; null before the monitor starts and after it stops.
    HANDLE formatChangeEvent = nullptr;
    FormatQueue() { pendingFormatIds.reserve(kChangeQueueCapacity); }
};
