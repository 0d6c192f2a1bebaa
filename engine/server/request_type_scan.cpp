#include "engine/server/request_type_scan.h"

#include <string_view>

#include "engine/server/json_string_head.h"

namespace {
// Longer than any spelling of the name "type", escapes included.
constexpr size_t kLongestTypeKey = 32;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the string opened by the quote at `at` ends: just past its closing quote.
size_t stringEnd(const std::string& text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// Follows the members of the top object, one at a time; deeper text only moves the depth.
struct TopMembers {
    size_t depth = 0;
    bool expectName = false;  // the next string at the top is a member's name
    bool afterColon = false;  // the next token at the top is the member's value
    bool typeMember = false;
    std::optional<JsonStringHead> type;

    // A string at the top level, as it stands in the text: only a member's
    // name and the head of the "type" member's value are kept, so a long
    // value costs no copy.
    void onString(std::string_view token) {
        if (expectName) {
            if (token.size() <= kLongestTypeKey) {
                const std::optional<JsonStringHead> name = decodeJsonStringHead(token, kLongestTypeKey);
                typeMember = name && name->head == "type";
            } else {
                typeMember = false;
            }
            expectName = false;
        } else if (afterColon && typeMember) {
            type = decodeJsonStringHead(token, kScannedTypeHead);
        }
        afterColon = false;
    }

    void onChar(char c) {
        if (c == '{' || c == '[') {
            if (depth == 0) expectName = true;
            afterColon = false;
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (depth == 1 && c == ':') {
            afterColon = true;
        } else if (depth == 1 && c == ',') {
            expectName = true;
            afterColon = false;
        } else if (depth == 1 && !isSpace(c)) {
            afterColon = false;
        }
    }
};
}  // namespace

std::optional<JsonStringHead> scanRequestType(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at == text.size() || text[at] != '{') return std::nullopt;
    TopMembers top;
    while (at < text.size()) {
        if (text[at] == '"') {
            const size_t end = stringEnd(text, at);
            if (top.depth == 1) top.onString(std::string_view(text).substr(at, end - at));
            at = end;
            continue;
        }
        top.onChar(text[at++]);
        if (top.depth == 0) break;
    }
    return top.type;
}
