#pragma once
// Console lines: each line and its line end leave in one write, so lines
// from different threads never interleave. A line is always one line: control
// characters inside it are written escaped, so text a client sent can never
// start a line of its own that reads like the engine's, whether its reader
// ends lines at a line feed or at the Unicode separators; and it is always
// UTF-8: a byte outside a well-formed character is written escaped too.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

void printOutLine(std::string_view line);
void printErrLine(std::string_view line);
// Several lines in one write, so no other console line lands among them;
// each stays one line as printOutLine writes it.
void printOutLines(const std::vector<std::string>& lines);

// How much of one piece of a client's text a console line repeats.
inline constexpr size_t kEchoLimit = 200;

// Client text as a console line may repeat it: control characters (C0, DEL,
// C1 with NEL, and the line and paragraph separators) and bytes outside
// well-formed UTF-8 escaped (\n, \r, \t, else \xNN for each byte) and, past `limit`
// bytes, cut with a mark that gives the whole length ("...[cut, 100000
// bytes]"). Applied where the client's text enters a message, never to a
// whole line or message: the engine's own words around it, and folders it
// looked in, are printed whole. A text whose point comes at its end may need
// a larger limit than a name does.
std::string echoed(std::string_view clientText, size_t limit = kEchoLimit);
// The same for a text of which only the head is at hand: `wholeBytes` is the
// whole text's length, and the head holds at least `limit` + 1 bytes of a
// text longer than `limit`.
std::string echoedHead(std::string_view head, size_t wholeBytes, size_t limit = kEchoLimit);
