#pragma once
// One open handle of the control device: answers the four bus control
// requests against the shared lanes and keeps what the driver tracks per
// connection (its bus slots, the counter epochs it has seen, resampling
// read cursors).
#include <memory>

#include "common/bus_protocol.h"
#include "platform/sim/driver_shared_memory.h"
#include "platform/sim/lane.h"
#include "platform/win/device_io.h"

class DriverConnection : public DeviceObject {
public:
    explicit DriverConnection(std::shared_ptr<DriverMapping> mapping);
    ~DriverConnection() override;
    BOOL ioControl(DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned) override;

private:
    DWORD readLane(uint8_t* in, DWORD inBytes, uint8_t* out, DWORD outBytes, DWORD* returned, RequestLogEntry& log);
    DWORD queryLane(uint8_t* in, DWORD inBytes, uint8_t* out, DWORD outBytes, DWORD* returned, RequestLogEntry& log);
    DWORD writeBusV2(uint8_t* in, DWORD inBytes, uint8_t* out, DWORD outBytes, DWORD* returned, RequestLogEntry& log);
    DWORD writeBusV1(uint8_t* in, DWORD inBytes, RequestLogEntry& log);
    bool claimSlot(uint32_t bus);
    void writeLog(const RequestLogEntry& entry);

    std::shared_ptr<DriverMapping> map;
    uint64_t ownerId;
    bool slotHeld[kLaneCount] = {};
    uint32_t slotIndex[kLaneCount] = {};
    uint32_t epochSeen[kLaneCount] = {};
    ResampleCursor cursors[kLaneCount];
};
