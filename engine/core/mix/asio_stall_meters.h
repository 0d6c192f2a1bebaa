#pragma once
// The audio time a stalled ASIO master lets pass without a mix still reaches
// the meters and loudness, as silence, so that they keep the wall clock's pace
// through a stall. Mix thread only, real-time.
#include <cstdint>

struct MixThreadState;

// The most a wait on a master of `block` frames may stand for: its time-out in frames.
int32_t stallFillFrames(int32_t block) noexcept;

// A pass whose wait timed out: the previous pass is settled, and the time
// since it, less what it mixed, is settled as silence. elapsedSeconds is the
// time since the previous pass's tick, negative when unknown.
void settleTimedOutPass(MixThreadState& mix, int32_t block, double elapsedSeconds) noexcept;

// The first mixing pass after timed-out ones: on an ASIO pass the time since
// the last of them is settled as silence too, at most one wait's worth.
void settleAfterStall(MixThreadState& mix, bool asioPaced, int32_t block, double elapsedSeconds) noexcept;
