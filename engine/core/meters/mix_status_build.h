#pragma once
// The pass's MixStatus, built on the mix thread from the outputs' latency
// estimates without allocating and published by a swap under the status
// mutex. Mix thread only, real-time.
#include <cstdint>

struct MixRecords;
struct PassClock;

// Builds the pass's status; `timerWait` says whether the pass waited on the
// pacing timer. A busy status mutex skips the publication and counts a miss.
void publishMixStatus(const MixRecords& records, const PassClock& pass, bool timerWait) noexcept;
