#include "engine/plugins/child_line_cutter.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kLongestCharacter = 4;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool isLead(unsigned char c) { return c >= 0xC0; }
}  // namespace

ChildLineCutter::ChildLineCutter(Print print) : print(print) { pending.reserve(kPieceBytes); }

void ChildLineCutter::take(const char* bytes, size_t count) {
    while (count > 0) {
        const auto* end = static_cast<const char*>(std::memchr(bytes, '\n', count));
        const size_t length = end ? size_t(end - bytes) : count;
        append(bytes, length);
        if (!end) return;
        printLine();
        bytes += length + 1;
        count -= length + 1;
    }
}

void ChildLineCutter::finish() {
    if (!pending.empty()) print(pending);
    pending.clear();
}

// A full piece is printed only once another byte of the same line comes, so
// a line of exactly kPieceBytes leaves whole with its own end.
void ChildLineCutter::append(const char* bytes, size_t count) {
    while (count > 0) {
        if (pending.size() >= kPieceBytes) printPiece(static_cast<unsigned char>(bytes[0]));
        const size_t part = std::min(count, kPieceBytes - pending.size());
        pending.append(bytes, part);
        bytes += part;
        count -= part;
    }
}

// When the next byte goes on a character begun at the piece's end, that
// character moves to the next piece whole.
void ChildLineCutter::printPiece(unsigned char next) {
    size_t cut = pending.size();
    if (isContinuation(next)) {
        size_t lead = cut;
        while (lead > 0 && cut - lead < kLongestCharacter - 1 &&
               isContinuation(static_cast<unsigned char>(pending[lead - 1])))
            --lead;
        if (lead > 0 && isLead(static_cast<unsigned char>(pending[lead - 1]))) cut = lead - 1;
    }
    print(std::string_view(pending).substr(0, cut));
    pending.erase(0, cut);
}

void ChildLineCutter::printLine() {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    print(pending);
    pending.clear();
}
