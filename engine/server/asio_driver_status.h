#pragma once
// What the engine reports of its ASIO clock driver for the levels message:
// how often the driver came back, whether it is down now, and its name.
#include <cstdint>
#include <string>

struct AsioDriverStatus {
    std::string driverName;
    uint64_t backCount = 0;
    bool down = false;
};
