#pragma once
// The simulated virtual audio driver as the rest of the simulated machine and
// the tools see it: installing and removing it, its run-time switches and
// injected faults, direct lane access for the driver's endpoints and players,
// and its request log. Clients of the control device go through
// CreateFileW/DeviceIoControl instead (platform/win/device_io.h).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/driver_shared_memory.h"
#include "platform/win/handles.h"

// The refusal statuses this driver uses besides BUS_STATUS_AHEAD_OF_HORIZON.
constexpr uint32_t kBusStatusBadVersion = 1;
constexpr uint32_t kBusStatusBadFormat = 2;
constexpr uint32_t kBusStatusNoSlot = 3;

bool driverInstalled();
// Why this thread's last use of the installed driver found no driver: its
// memory could not be made ("File too large"), or it or the driver's lock was
// refused (the line naming it); None when it was simply not installed.
DriverMapping::Failure driverMemoryFailure();
void installDriver();
// Removal invalidates open handles (their requests fail with
// ERROR_DEVICE_NOT_CONNECTED) and discards the lanes.
void removeDriver();
// Drops this sim root's shared memory without changing the installed state
// (tests call it when their sim root goes away).
void releaseDriverSharedMemory();

void setDriverLegacyMode(bool legacy);
void setDriverClockPpmSetting(double ppm);
void setDriverHorizonMs(uint32_t ms);
// The delay between a stamped write's due time and where it lands in the lane.
void setDriverPresentationDelayMs(uint32_t ms);
// Faults: a WRITE_BUS_V2 reply status for one bus (0 clears), the writer
// connections a bus takes, the reply length and version of WRITE_BUS_V2
// (0 restores), a Windows error for every request of one code (0 clears), and
// a Windows error for resampled reads of one source (0 clears).
void injectBusRefusal(uint32_t bus, uint32_t status);
void setBusSlots(uint32_t bus, uint32_t slots);
void injectShortReply(uint32_t bytes);
void injectReplyVersion(uint32_t version);
void injectRequestError(uint32_t code, uint32_t error);
void injectResampledReadError(uint32_t source, uint32_t error);
void restartBusCounters(uint32_t bus);

// Lane access for the driver's own endpoints (what a recorder of bus endpoint
// b and a player into source endpoint s use). Both fail (false) when the
// driver is not installed.
bool readDriverLane(LaneKind kind, uint32_t n, uint64_t& position, float* frames, uint32_t frameCount,
                    uint32_t& framesRead);
bool appendDriverLane(LaneKind kind, uint32_t n, const float* frames, uint32_t frameCount, uint32_t rate = kLaneRate);
// Places 48000 Hz frames by the time the first is due, as a stamped bus write
// does; frames whose time has already passed start at the driver's clock
// instead of being dropped as late (a player's device thread may come late
// to its first period on a busy machine).
bool placeDriverLane(LaneKind kind, uint32_t n, const float* frames, uint32_t frameCount, int64_t dueQpc);
// The lane position the driver clock reaches at a performance-counter time (0 when not installed).
uint64_t driverLanePositionAt(int64_t qpc);

struct LaneStatus {
    uint64_t writePosition = 0;  // the driver clock's position
    uint64_t writeEnd = 0;       // end of the audio placed in it
    uint64_t queuedBytes = 0;
    uint64_t bytesPlaced = 0;
    uint64_t lateDropBytes = 0, aheadDropBytes = 0, gapBytes = 0;
    uint32_t reanchors = 0;
};
bool driverLaneStatus(LaneKind kind, uint32_t n, LaneStatus& out);

struct DriverRequestRecord {
    uint64_t sequence;
    int64_t qpc;
    uint32_t pid, code, inBytes, outBytes, returned, error;
    uint32_t lane, rate, frames, payloadBytes, stamped, status, flags;
    uint64_t position, returnedPosition, dueQpc;
    int64_t dueErrorBytes;
};
// The newest requests, oldest first.
std::vector<DriverRequestRecord> driverRequestLog();
std::string formatDriverRequest(const DriverRequestRecord& r);

// Used by CreateFileW for the control device.
HANDLE openVirtualDriverControlDevice();
