#pragma once
// Eight-lane vectors for loops built as AVX2 clones, and a bit-exact cast
// between vectors (or scalars) of one size.
#include <cstdint>
#include <cstring>

using EightFloats = float __attribute__((vector_size(32)));
using EightInts = int32_t __attribute__((vector_size(32)));

template <class To, class From>
[[gnu::always_inline]] inline To sameBits(const From& x) {
    static_assert(sizeof(To) == sizeof(From), "a cast keeps every bit");
    To y;
    std::memcpy(&y, &x, sizeof y);
    return y;
}
