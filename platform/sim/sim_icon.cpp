/*
 * Parses a colour text and paints it as a framed square with a transparent margin.
 */
#include "platform/sim/sim_icon.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool makeSimIcon(const std::string& color, SimIcon& icon) {
    if (color.size() != 7 || color[0] != '#') return false;
    uint8_t rgb[3];
    for (int i = 0; i < 3; ++i) {
        const int hi = hexDigit(color[size_t(1 + 2 * i)]), lo = hexDigit(color[size_t(2 + 2 * i)]);
        // Rejecting here leaves the caller's icon untouched.
        if (hi < 0 || lo < 0) return false;
        rgb[i] = uint8_t(hi * 16 + lo);
    }
    const int n = SimIcon::kSize;
    // Zero alpha everywhere makes the two outer pixels on each side, which the loops skip,
    // transparent.
    icon.rgba.assign(size_t(n * n * 4), 0);
    for (int y = 2; y < n - 2; ++y)
        for (int x = 2; x < n - 2; ++x) {
            // Pixels 2, 3, 28 and 29 on either axis form the frame, at half brightness.
            const bool frame = x < 4 || y < 4 || x >= n - 4 || y >= n - 4;
            uint8_t* px = &icon.rgba[size_t((y * n + x) * 4)];
            for (int c = 0; c < 3; ++c) px[c] = frame ? uint8_t(rgb[c] / 2) : rgb[c];
            px[3] = 255;
        }
    return true;
}
