#pragma once
// Checks and refusal texts that the server's field readers, the engine's
// persona request check and the converter share, so all three refuse alike.
#include <cstdint>
#include <string>

// "<tag> REFUSED: indexRate ... ; <tail>": the caller decides whether to refuse.
std::string validateIndexRate(const std::string& tag, float value, const std::string& tail);
std::string validatePitchShift(const std::string& tag, int32_t semitones, const std::string& tail);
// Whole 10 ms frames of a block length (rounded half up), 0 outside (0, 1e9].
int32_t blockFramesOf(double blockMs);
// The time one block may take to convert: its whole frames x 10 ms, 0 if none.
double blockDeadlineMs(double blockMs);
// 0 RMVPE, 1 FCPE, 2 the epoch tracker; negative values arrive as huge unsigned ones.
bool isValidPitchBackend(uint32_t backend);
