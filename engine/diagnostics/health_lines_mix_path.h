#pragma once
// Health report lines of the mix path: a channel's overs, a channel-to-strip
// route's service, and a hardware strip's output stage.
#include <cstdint>
#include <string>

#include "engine/diagnostics/counter_window.h"
#include "engine/diagnostics/health_readings.h"

using RouteWindow = CounterWindow<kRouteCounterSpecs>;

using HwStripWindow = CounterWindow<kOutputCounterSpecs>;

std::string healthLineChannel(uint32_t channel, uint64_t samples, uint64_t prefaderOver, uint64_t faderOver);
std::string healthLineRoute(uint32_t channel, uint32_t strip, const RouteWindow& w);
std::string healthLineHwStrip(uint32_t strip, const HwStripWindow& w);
