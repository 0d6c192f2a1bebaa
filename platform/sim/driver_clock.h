#pragma once
// The virtual driver's own sample clock: 48000 Hz x (1 + ppm / 10^6) of the
// shared performance counter. Lanes are produced and consumed on it, whether
// or not anyone reads; a ppm change re-bases it so positions never jump.
#include <cstdint>

struct DriverSharedHeader;

// Lane frames (fractional) at a performance-counter time.
double driverFramesAt(const DriverSharedHeader& h, int64_t qpc);
// The lane byte position reached at qpc (whole frames).
uint64_t driverPositionAt(const DriverSharedHeader& h, int64_t qpc);
// The performance-counter time at which the clock reaches a lane byte position.
int64_t driverQpcAtPosition(const DriverSharedHeader& h, uint64_t position);
void setDriverClockPpm(DriverSharedHeader& h, double ppm);
