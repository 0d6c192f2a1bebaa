#pragma once
// The 64-bit digest by which the engine and its children recognise a
// plugin's state: both sides must compute exactly this function.
#include <cstddef>
#include <cstdint>

// 0 for no bytes; never 0 otherwise.
inline uint64_t stateDigest(const uint8_t* bytes, size_t size) {
    if (!bytes || size == 0) return 0;
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h != 0 ? h : 1;
}
