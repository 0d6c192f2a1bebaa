#pragma once
// The 32-bit xorshift generator behind every noise source of the effect
// nodes: cheap, allocation-free and reproducible from a seed, so a node's
// noise depends only on its node id.
#include <cstdint>

inline uint32_t xorshift32(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// The new state read as a signed integer, scaled to [-1, 1).
inline float xorshiftNoise(uint32_t& state) { return float(int32_t(xorshift32(state))) * 4.656613e-10f; }

// The per-node base of the seeds: the node id times the golden-ratio constant.
inline uint32_t nodeSeed(uint32_t nodeId) { return nodeId * 0x9E3779B1u; }

// A generator must never start at 0, where it would stay for ever.
inline uint32_t nonZeroSeed(uint32_t seed, uint32_t fallback) { return seed != 0 ? seed : fallback; }
