#pragma once
// Where a route's entry lies in every per-route array of the engine: one
// layout, channel-major, so the mixer arrays, the control copy, the meters and
// the counters all agree. Every reader and writer goes through RouteId.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/base/engine_shape.h"

constexpr uint32_t kRouteCount = kEngineChannels * kEngineOutputs;

struct RouteId {
    uint32_t channel = 0;
    uint32_t output = 0;

    constexpr uint32_t flat() const noexcept { return channel * kEngineOutputs + output; }
    static constexpr RouteId fromFlat(uint32_t index) noexcept {
        return RouteId{index / kEngineOutputs, index % kEngineOutputs};
    }
};

// One T per route, indexed by RouteId; a range-for visits every route.
template <typename T>
struct RouteArray {
    std::array<T, kRouteCount> entries{};

    T& operator[](RouteId id) noexcept { return entries[id.flat()]; }
    const T& operator[](RouteId id) const noexcept { return entries[id.flat()]; }
    T& at(uint32_t channel, uint32_t output) noexcept { return entries[RouteId{channel, output}.flat()]; }
    const T& at(uint32_t channel, uint32_t output) const noexcept {
        return entries[RouteId{channel, output}.flat()];
    }

    void fill(const T& value) { entries.fill(value); }
    static constexpr size_t size() noexcept { return kRouteCount; }
    auto begin() noexcept { return entries.begin(); }
    auto end() noexcept { return entries.end(); }
    auto begin() const noexcept { return entries.begin(); }
    auto end() const noexcept { return entries.end(); }
};
