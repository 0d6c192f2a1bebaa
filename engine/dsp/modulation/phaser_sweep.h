#pragma once
// The phaser's all-pass coefficients along its sweep. Worked out exactly only
// at every fourth frame (a knot) and drawn straight between: the sweep bends
// so little over four frames that the line stays within 1.5e-6 of the exact
// coefficient at the fastest, deepest sweep.
#include "engine/dsp/primitives/float_lanes.h"

namespace phaser_sweep {

constexpr int kKnotSpacing = 4;
// The most frames one call covers, a multiple of the spacing, so the knots of
// a long block fall on the same frames however it is split.
constexpr int kMaxFrames = 256;
// Knots of the longest run, its closing knot included, padded to whole lanes.
constexpr int kMaxKnots = kMaxFrames / kKnotSpacing + 4;

// The sweep's phase (turns, in [0, 1)) and depth at knots 0..last, knot k
// standing at frame k x kKnotSpacing; the closing knot may fall past the run.
struct Knots {
    int last = 0;
    float phase[kMaxKnots] = {}, depth[kMaxKnots] = {};
};

// The coefficient pair of frames 0 .. last x kKnotSpacing - 1 as lanes
// {left, right, 0, 0}; the right channel sweeps a quarter turn ahead, and a
// mono run leaves its lane at 0. halfPeriod is 0.5 / rate.
void drawCoefficients(const Knots& knots, float ln10, float halfPeriod, bool stereo, FloatLanes* pairs);

}  // namespace phaser_sweep
