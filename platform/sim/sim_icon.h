#pragma once
// An icon of the simulated shell: 32 x 32 pixels of straight (not
// premultiplied) RGBA, the shell's large icon size.
#include <cstdint>
#include <string>
#include <vector>

struct SimIcon {
    static constexpr int kSize = 32;
    std::vector<uint8_t> rgba;  // kSize * kSize * 4
};

// A square of the colour "#rrggbb" with a darker frame; false for another text.
bool makeSimIcon(const std::string& color, SimIcon& icon);
