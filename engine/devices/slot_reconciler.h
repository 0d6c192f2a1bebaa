#pragma once
// One side's reconcile of its device slots (input channels or outputs): keep
// a healthy stream, take down a lost or outdated one, open what was asked
// for, retry failed opens with a back-off, and publish the heal events and
// the open-failure masks. Runs on the device thread only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/devices/device_slot.h"
#include "platform/win/types.h"

// The streams behind the slots, as the reconcile sees them.
class SlotStreams {
public:
    virtual ~SlotStreams() = default;
    virtual bool offered(int index) = 0;  // handed to the mix thread, not adopted yet
    virtual bool active(int index) = 0;   // installed and adopted
    virtual bool lost(int index) = 0;
    // Lost because its low-latency mode lost too much audio, not because the device went away.
    virtual bool lostToLossRule(int) { return false; }
    // Has the mix thread retire the stream, then releases it.
    virtual void takeDown(int index) = 0;
    // Opens the slot's request; may throw. On success the stream is installed.
    virtual bool open(int index, DeviceSlot& slot) = 0;
    virtual bool planOutdated(const DeviceSlot&) { return false; }
    virtual void forgetLowLatencyLoss(const std::string&) {}
};

enum ReconcileEvent : uint16_t {
    kEventOpenThrew = 29,
    kEventHealStarted = 37,
    kEventHealFailed = 38,
    kEventGaveUp = 39,
};

// A two-record heal log as last published for one slot.
struct HealLog {
    uint16_t codes[2] = {0, 0};
    uint64_t arg0[2] = {0, 0};
    uint32_t count = 0;
    uint32_t overflow = 0;
    uint64_t version = 0;  // publications so far

    void reset() { count = overflow = 0; }
    void append(uint16_t code, uint64_t argument = 0);
};

class SlotReconciler {
public:
    SlotReconciler(SlotStreams& streams, int slotCount, bool inputSide, std::function<uint64_t()> clockMs);

    void applyRequest(int index, DeviceRequest request);
    void reconcile(int index);
    void noteDeviceInUse(HRESULT hr, const std::string& endpointId);
    void noteHotplugRetries(uint64_t hotplugGeneration);
    // Publishes an open's outcome into the failure masks.
    void noteOpenResult(int index, bool ok);

    // Whether a slot of this side has the endpoint open exclusively.
    bool holdsExclusively(const std::string& endpointId) const;
    // The open under way was refused because another application holds the endpoint.
    void markExclusiveElsewhere() { exclusiveElsewhere = true; }

    DeviceSlot& slot(int index) { return slots[index]; }
    // A copy of the slot's last published heal log; any thread.
    HealLog healSnapshot(int index) const;
    const std::string& openError(int index) const { return openErrors[index]; }  // event 29 text, last one

    std::atomic<uint32_t> openFailedMask{0};
    std::atomic<uint32_t> openExclusiveMask{0};
    std::vector<uint64_t> openFailures;
    std::atomic<uint64_t> heals{0};
    // Of the heals, those of streams whose device was invalidated.
    std::atomic<uint64_t> invalidatedCloses{0};
    std::atomic<uint32_t> healMaxMicros{0};
    // Told each time a slot's heal log is published (device thread).
    std::function<void(int, const HealLog&)> onHealPublished;
    // Told when a slot's open threw, with the exception's text (device thread).
    std::function<void(int, const std::string&)> onOpenThrew;

private:
    bool openGuarded(int index);
    void clearRetryState(int index);
    void publishHeal(int index);
    void noteHeal(uint64_t startMicros);

    SlotStreams& streams;
    bool inputSide;
    std::function<uint64_t()> clockMs;
    std::vector<DeviceSlot> slots;
    mutable std::mutex snapshotMutex;
    std::vector<HealLog> healSnapshots;
    std::vector<std::string> openErrors;
    HealLog healLog;
    bool exclusiveElsewhere = false;
    uint64_t seenHotplugGeneration = 0;
};
