/*
 * Translates scan verdicts to and from their names and makes path text fit to serve as a key.
 * verdictName and parseVerdict share one name table and both fall back to unreadable.
 * validUtf8Text goes through UTF-16 and back only when the plain conversion yields nothing.
 */
#include "engine/plugins/plugin_records.h"

#include <array>

#include "engine/base/text_env.h"
#include "platform/win/text.h"

namespace {
// Position equals the enum value, since both functions cast between them: 2 is "timed-out".
constexpr std::array<const char*, 6> kVerdictNames{"ok", "crashed", "timed-out", "window", "not-a-plugin",
                                                   "unreadable"};
constexpr char16_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
}  // namespace

const char* verdictName(ScanVerdict verdict) {
    const auto index = static_cast<uint32_t>(verdict);
    return index < kVerdictNames.size() ? kVerdictNames[index] : "unreadable";
}

ScanVerdict parseVerdict(const std::string& name) {
    for (uint32_t i = 0; i < kVerdictNames.size(); ++i)
        if (name == kVerdictNames[i]) return static_cast<ScanVerdict>(i);
    return ScanVerdict::unreadable;
}

std::string validUtf8Text(const std::string& text) {
    if (text.empty() || !toWide(text).empty()) return text;
    // With flags 0 Windows substitutes U+FFFD for bad bytes instead of failing.
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    if (units <= 0) return {};
    WideString wide(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), units);
    // Surrogate pairs are kept whole; one on its own is replaced.
    for (size_t i = 0; i < wide.size(); ++i) {
        if (isHighSurrogate(wide[i])) {
            if (i + 1 < wide.size() && isLowSurrogate(wide[i + 1])) {
                ++i;
                continue;
            }
            wide[i] = kReplacement;
        } else if (isLowSurrogate(wide[i])) {
            wide[i] = kReplacement;
        }
    }
    std::string out;
    return toUtf8(wide, out) ? out : std::string();
}
