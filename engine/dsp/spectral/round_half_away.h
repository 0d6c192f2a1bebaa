#pragma once
// std::lround inline. The stretcher rounds a band position per peak and, when
// it splits regions, per band; without SSE4.1 the library's lround is a call
// each time, which cost more than the arithmetic around it.
#include <cmath>

// The same value as std::lround(x) for every float: truncating a float gives
// a float, and x less it is exact, so the half is judged on the exact rest.
inline long roundHalfAway(float x) {
    // Beyond long's range (and for NaN) the cast is undefined: the library answers.
    if (!(std::fabs(x) < 9.0e18f)) return std::lround(x);
    const long whole = long(x);
    const float rest = x - float(whole);
    return rest >= 0.5f ? whole + 1 : rest <= -0.5f ? whole - 1 : whole;
}
