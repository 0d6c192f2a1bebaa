#pragma once
// Per-route state of the click-free route switch: a jump of a route's read
// position is hidden behind a short fade of the held sample.
#include <cstdint>

struct RouteSwitchState {
    float last[2] = {0.0f, 0.0f};  // last produced sample, before gain
    float held[2] = {0.0f, 0.0f};  // the sample being faded out
    uint32_t quiet = UINT32_MAX;   // quiet samples in a row; the maximum means a long silence
    int32_t fadePos = 240;         // 240: no fade running
    uint8_t fadingOut = 0;
    uint8_t fadeIn = 0;
    uint8_t sourceMissing = 0;
    uint8_t fadeInOnReturn = 0;
    uint8_t command = 0;  // 0 none, 1 switch, 2 reset
    uint8_t audible = 0;
};
