/*
 * Converts null-terminated wide text in two passes: the first call measures, the second writes
 * into a string of exactly that size.
 */
#include "engine/devices/wide_z_to_utf8.h"

#include "platform/win/text.h"

std::string wideZToUtf8(const WCHAR* text) {
    if (!text || !*text) return {};
    // Without WC_ERR_INVALID_CHARS the conversion substitutes instead of failing.
    const int withTerminator = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (withTerminator <= 1) return {};
    std::string out(static_cast<size_t>(withTerminator), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), withTerminator, nullptr, nullptr) != withTerminator)
        return {};
    // The measured size included the terminator, which must not stay in the text.
    out.pop_back();
    return out;
}
