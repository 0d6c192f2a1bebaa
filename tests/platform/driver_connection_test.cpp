#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/sim/driver_shared_memory.h"
#include "platform/win/device_io.h"
#include "tests/platform/sim_machine_fixture.h"

namespace driver_connection_test {

namespace {

// How many pages of [begin, end) are not in memory.
size_t pagesNotInMemory(const void* begin, const void* end) {
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = uintptr_t(begin) / page * page;
    const size_t length = uintptr_t(end) - from;
    std::vector<unsigned char> resident((length + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(from), length, resident.data()) != 0) return resident.size();
    size_t missing = 0;
    for (unsigned char r : resident) missing += (r & 1) == 0;
    return missing;
}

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
    const uint8_t* end = mapping->laneData(laneIndex(LaneKind::Bus, kLaneCount - 1)) + mapping->laneCapacity();
    EXPECT_EQ(pagesNotInMemory(&mapping->header(), end), 0u);
    CloseHandle(device);
}

}  // namespace driver_connection_test
