#pragma once
// The tag that opens every line the engine's diagnostics print.
inline constexpr const char* kEngineTag = "[vocari-engine] ";
