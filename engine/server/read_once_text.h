#pragma once
// Walks a text once, giving its pages back to the system behind the reader.
// A request's parse holds the frame's text, the parser's copy of the token
// being read and the parser's own record of that token: a member of 60 MB
// would cost three times its size at once, where the text behind the reader
// is never looked at again.
#include <cstddef>
#include <iterator>

class ReadOnceText {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Pages before `keptUpTo` stay, for a line that quotes the text's head.
    ReadOnceText(char* at, const char* keptUpTo) : at(at), released(keptUpTo) {}

    reference operator*() const { return *at; }
    ReadOnceText& operator++() {
        ++at;
        if (at > released && static_cast<size_t>(at - released) >= kReleaseStep) releaseBehind();
        return *this;
    }
    bool operator==(const ReadOnceText& other) const { return at == other.at; }
    bool operator!=(const ReadOnceText& other) const { return at != other.at; }

private:
    // Giving pages back one call per megabyte keeps the cost per byte nil.
    static constexpr size_t kReleaseStep = 1 << 20;
    void releaseBehind();

    char* at;
    const char* released;  // whole pages from the first one past this up to the reader go back
};
