#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "platform/sim/driver_shared_memory.h"
#include "platform/win/device_io.h"
#include "platform/win/fault.h"
#include "tests/platform/sim_machine_fixture.h"
#include "tests/support/pages_in_memory.h"

namespace driver_connection_test {

namespace {

class DriverConnectionTest : public SimMachineTest {};

HANDLE openControlDevice() {
    return CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The driver's lanes stand in for kernel memory that never faults: without
// them in place, a bus lane's first pass faulted a page every few blocks on
// the writer's real-time thread.
TEST_F(DriverConnectionTest, OpeningTheControlDeviceBringsTheLanesIn) {
    HANDLE device = openControlDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::shared_ptr<DriverMapping> mapping = DriverMapping::open(false);  // the connection's own
    ASSERT_NE(mapping, nullptr);
    const auto* begin = reinterpret_cast<const uint8_t*>(&mapping->header());
    const uint8_t* end = mapping->laneData(laneIndex(LaneKind::Bus, kLaneCount - 1)) + mapping->laneCapacity();
    EXPECT_EQ(pagesNotInMemory(begin, size_t(end - begin)), 0u);
    CloseHandle(device);
}

// The driver's memory is made by the first opener; past a file size limit
// that opener is told so as on a full disk (it once died of the limit's
// signal), and the next open, with room, makes it.
TEST_F(DriverConnectionTest, AFullDiskRefusesTheFirstOpenAndTheNextOneMakesTheMemory) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    HANDLE refused = openControlDevice();
    const DWORD error = GetLastError();
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, ERROR_DISK_FULL);

    HANDLE device = openControlDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

}  // namespace driver_connection_test
