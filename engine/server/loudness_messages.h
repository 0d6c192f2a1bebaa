#pragma once
// The loudness messages of the level thread: `output_momentary` (every 5th
// tick) and `output_stats` (every 25th), built once per send for all clients.
#include <string>

class AudioEngine;

std::string buildOutputMomentary(AudioEngine& engine);
// Takes (and so resets) the limiter gain reductions.
std::string buildOutputStats(AudioEngine& engine);
