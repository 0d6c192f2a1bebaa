#pragma once
// Per-route state of the click-free route switch: a jump of a route's read
// position is hidden behind a short fade of the held sample.
#include <cstdint>

// The length of a switch's crossfade; a route whose source was heard within
// that many frames before a jump crossfades from its held sample.
constexpr uint32_t kSwitchFadeFrames = 240;

// What a route's switch stage is asked to do at its next send.
enum RouteSwitchCommand : uint8_t {
    kSwitchNone = 0,
    kSwitchJump = 1,   // the read position jumped: crossfade when it was heard
    kSwitchReset = 2,  // start over as after a long silence
};

struct RouteSwitchState {
    float last[2] = {0.0f, 0.0f};  // last produced sample, before gain
    float held[2] = {0.0f, 0.0f};  // the sample being faded out
    uint32_t quiet = UINT32_MAX;   // quiet samples in a row; the maximum means a long silence
    int32_t fadePos = 240;         // 240: no fade running
    uint8_t fadingOut = 0;
    uint8_t fadeIn = 0;
    uint8_t sourceMissing = 0;
    uint8_t fadeInOnReturn = 0;
    uint8_t command = kSwitchNone;  // a RouteSwitchCommand
    uint8_t audible = 0;
};

// Asks for a jump unless a reset already waits; audible: the source was heard
// just before the jump.
inline void requestSwitchJump(RouteSwitchState& state, bool audible) noexcept {
    if (state.command != kSwitchReset) state.command = kSwitchJump;
    state.audible = audible ? 1 : 0;
}
