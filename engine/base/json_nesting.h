#pragma once
// How deep a JSON text from outside the engine may nest: no request the shell
// sends and no list the engine writes goes beyond a handful of levels, so 32
// leaves room for any later message and keeps every recursion over a value
// shallow. Requests and the kept plugin list are both held to it.
inline constexpr int kMaxJsonNesting = 32;
