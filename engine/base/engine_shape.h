#pragma once
// How many channels, outputs and buses the engine has, for every layer that
// sizes its arrays by them. Outputs 0 to 5 are hardware render outputs, 6 to
// 11 the virtual driver's six buses (bus b is output b + 6).
#include <cstdint>

constexpr uint32_t kEngineChannels = 7;
constexpr uint32_t kEngineOutputs = 12;
constexpr uint32_t kEngineBuses = 6;
constexpr uint32_t kEngineFirstBusOutput = 6;
