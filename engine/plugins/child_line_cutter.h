#pragma once
// Cuts what a hosting child writes to one of its standard streams into whole
// console lines: a line as soon as its line end comes (a CR before it goes
// with it), a piece of at most kPieceBytes when a line runs on with no end, so
// a child can never make the engine hold more, and whatever is left once the
// stream has ended. Each goes to `print` (one console write each); a piece is
// never cut inside a UTF-8 character. One per stream, used by its reader only.
#include <cstddef>
#include <string>
#include <string_view>

class ChildLineCutter {
public:
    // 4 KiB, what the reader takes in one read: no message a program means
    // as one line runs this long, and a stream never holds more of the
    // engine's memory than this and one read.
    static constexpr size_t kPieceBytes = 4096;
    using Print = void (*)(std::string_view line);

    explicit ChildLineCutter(Print print);
    void take(const char* bytes, size_t count);
    // The stream has ended: a last line without its end is printed as a line.
    void finish();

private:
    void append(const char* bytes, size_t count);
    void printPiece(unsigned char next);
    void printLine();

    const Print print;
    std::string pending;
};
