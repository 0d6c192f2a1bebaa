#pragma once
// Writers of the hand-built messages (levels, telemetry, loudness,
// capabilities): each appends to the caller's text and never shortens it.
// Numbers are written independent of the locale, and a NaN or an infinity is
// written as 0 so that one bad float cannot make a message unparseable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/server/asio_driver_status.h"

// The bytes as a JSON string; broken UTF-8 becomes U+FFFD, byte by byte.
void jsonEscape(std::string& out, const char* bytes, size_t length);
inline void appendJsonString(std::string& out, std::string_view s) { jsonEscape(out, s.data(), s.size()); }

// "[v,v,...]" with "%.4f".
void appendJsonFloats(std::string& out, const float* values, int32_t count);
// ,"name":[v,...] with "%.1f" or "%.2f"; `name` is written unescaped.
void appendJsonFloatArray(std::string& out, const char* name, const float* values, int32_t count);
void appendJsonFloatArray2(std::string& out, const char* name, const float* values, int32_t count);
// ,"name":[i,...] for each index below `count` whose mask bit is set.
void appendJsonIndexList(std::string& out, const char* name, uint32_t mask, int32_t count);
// The "asio_driver_back" and "asio_driver_down" members, when they apply.
void appendAsioDriverStatus(std::string& out, const AsioDriverStatus& status);
