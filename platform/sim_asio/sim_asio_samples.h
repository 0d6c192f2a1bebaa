#pragma once
// How the simulated driver stores a float in one of the interface's sample
// types, so its inputs carry the same signal whatever type a channel reports.
#include <cstddef>

// Bytes per sample of a type; 0 for a type the driver does not fill.
size_t simAsioSampleBytes(long type);
// Stores v (limited to -1..1) as sample `index` of buffer in the given type.
void simAsioStoreSample(void* buffer, size_t index, long type, double v);
