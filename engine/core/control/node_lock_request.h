#pragma once
// How a node takes a requested lock, the same whether the request comes with
// a new node or later to a live one: a node that has not run its lock logic
// yet takes the lock at once, one that has switches at its next quiet moment.
#include <cstdint>

#include "engine/dsp/dsp_node.h"

inline void requestNodeLock(DspNode& node, uint8_t locked) noexcept {
    LockSwitch& lock = node.lockSwitch;
    if (lock.requestedLock == locked) return;
    lock.requestedLock = locked;
    lock.quietFrames = 0;
    if (!lock.started) lock.effectiveLock = locked;
}
