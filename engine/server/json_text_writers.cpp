/*
 * Builds JSON fragments by appending straight to the caller's string, with no document tree in
 * between. The float writers differ only in precision and in whether they add a key; they share
 * one array loop and one number formatter. Text goes through jsonEscape, which checks UTF-8 as it
 * copies. The keyed writers and the driver status start with a comma, so the caller must already
 * have opened an object and written a member, and must close it afterwards.
 */
#include "engine/server/json_text_writers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
constexpr size_t kNumberBuffer = 32;

bool isContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Length of the well-formed UTF-8 sequence starting at i, or 0.
size_t utf8SequenceLength(const unsigned char* s, size_t i, size_t n) {
    const unsigned char b = s[i];
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) return (i + 1 < n && isContinuation(s[i + 1])) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (i + 2 >= n) return 0;
        // The second byte's range is narrowed for two leads: after E0, anything below A0 would be
        // overlong, and after ED, anything above 9F would encode a surrogate.
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
        return (s[i + 1] >= lo && s[i + 1] <= hi && isContinuation(s[i + 2])) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (i + 3 >= n) return 0;
        // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
        // U+10FFFF.
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
        return (s[i + 1] >= lo && s[i + 1] <= hi && isContinuation(s[i + 2]) && isContinuation(s[i + 3])) ? 4 : 0;
    }
    return 0;
}

void appendFormatted(std::string& out, const char* format, double value) {
    if (!std::isfinite(value)) value = 0.0;
    char buffer[kNumberBuffer];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    // snprintf returns the length the full text would have had, so the clamp keeps append from
    // reading past the buffer when a huge value was cut.
    if (n > 0) out.append(buffer, std::min<size_t>(size_t(n), kNumberBuffer - 1));
}

// A count of zero or less gives "[]" without touching values.
void appendArray(std::string& out, const float* values, int32_t count, const char* format) {
    out += '[';
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        appendFormatted(out, format, double(values[i]));
    }
    out += ']';
}

void appendKeyedArray(std::string& out, const char* name, const float* values, int32_t count, const char* format) {
    out += ",\"";
    out += name;
    out += "\":";
    appendArray(out, values, count, format);
}
}  // namespace

void jsonEscape(std::string& out, const char* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    out += '"';
    size_t i = 0;
    while (i < length) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            switch (b) {
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                default:
                    if (b < 0x20) {
                        out += "\\u00";
                        out += kHex[b >> 4];
                        out += kHex[b & 15];
                    } else {
                        out += char(b);
                    }
            }
            ++i;
            continue;
        }
        const size_t n = utf8SequenceLength(s, i, length);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so decoding resumes at the next: E2 82 followed by 'A'
            // gives two replacement characters and then the 'A'.
            ++i;
        } else {
            out.append(bytes + i, n);
            i += n;
        }
    }
    out += '"';
}

void appendJsonFloats(std::string& out, const float* values, int32_t count) {
    appendArray(out, values, count, "%.4f");
}

void appendJsonFloatArray(std::string& out, const char* name, const float* values, int32_t count) {
    appendKeyedArray(out, name, values, count, "%.1f");
}

void appendJsonFloatArray2(std::string& out, const char* name, const float* values, int32_t count) {
    appendKeyedArray(out, name, values, count, "%.2f");
}

// With mask 5 and count 4 the list is [0,2]; with no bit set it is still written, as [].
void appendJsonIndexList(std::string& out, const char* name, uint32_t mask, int32_t count) {
    out += ",\"";
    out += name;
    out += "\":[";
    bool first = true;
    uint32_t marker = 1;
    for (int32_t i = 0; i < count; ++i) {
        if (mask & marker) {
            if (!first) out += ',';
            out += std::to_string(i);
            first = false;
        }
        // Rotating instead of shifting by i avoids an undefined shift of 32 or more; up to a count
        // of 32, each bit is tested once.
        marker = (marker << 1) | (marker >> 31);
    }
    out += ']';
}

// The two members are independent, so both may appear, carrying the same driver name.
void appendAsioDriverStatus(std::string& out, const AsioDriverStatus& status) {
    if (status.backCount != 0) {
        out += ",\"asio_driver_back\":{\"driver\":";
        appendJsonString(out, status.driverName);
        char buffer[48];
        // The longest 64-bit count has 20 digits, making 30 characters here, so the buffer can't
        // cut off the closing brace.
        std::snprintf(buffer, sizeof buffer, ",\"count\":%llu}", static_cast<unsigned long long>(status.backCount));
        out += buffer;
    }
    if (status.down) {
        out += ",\"asio_driver_down\":{\"driver\":";
        appendJsonString(out, status.driverName);
        out += '}';
    }
}
