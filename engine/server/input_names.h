#pragma once
// The names the active ASIO driver gives to the two input channels paired with
// one capture device, as the capabilities message lists them.
#include <array>
#include <string>

struct InputNames {
    std::string id;                   // endpoint id of the capture device
    std::array<std::string, 2> names;  // empty when the driver has no such channel
};
