#include <gtest/gtest.h>

#include <cstdint>

#include "platform/sim/driver_shared_memory.h"
#include "platform/win/device_io.h"
#include "tests/platform/sim_machine_fixture.h"
#include "tests/support/pages_in_memory.h"

namespace driver_connection_test {

namespace {

class DriverConnectionTest : public SimMachineTest {};

}  // namespace

// The driver's lanes stand in for kernel memory that never faults: without
// them in place, a bus lane's first pass faulted a page every few blocks on
// the writer's real-time thread.
TEST_F(DriverConnectionTest, OpeningTheControlDeviceBringsTheLanesIn) {
    HANDLE device = CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::shared_ptr<DriverMapping> mapping = DriverMapping::open(false);  // the connection's own
    ASSERT_NE(mapping, nullptr);
    const auto* begin = reinterpret_cast<const uint8_t*>(&mapping->header());
    const uint8_t* end = mapping->laneData(laneIndex(LaneKind::Bus, kLaneCount - 1)) + mapping->laneCapacity();
    EXPECT_EQ(pagesNotInMemory(begin, size_t(end - begin)), 0u);
    CloseHandle(device);
}

}  // namespace driver_connection_test
