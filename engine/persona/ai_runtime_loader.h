#pragma once
// Finds the AI runtime in the models folder (or beside the engine), loads it
// once for the life of the process and hands out its C API table.
#include <cstdint>

#include "onnxruntime_c_api.h"

// Returns when the runtime is (or already was) loaded; raises
// std::runtime_error naming every folder looked in otherwise.
void loadAiRuntime();
// The runtime's table; null until loadAiRuntime has succeeded.
const OrtApi* ortApi();
// 1 available, 0 loaded but the accelerator cannot be set up, -1 no runtime yet.
int32_t probeAiRuntime();
