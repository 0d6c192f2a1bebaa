#pragma once
// The Goertzel recurrence of many frequencies over one stretch of samples, run
// four frequencies to a vector so the spectra of the EQ family and the
// de-esser cost a fraction of one frequency after another. Every frequency
// still sees its own sums in the same order, so levels are those of the plain
// recurrence bit for bit.

// The last two recurrence values of one frequency; its power is
// s1^2 + s2^2 - c s1 s2 for its coefficient c = 2 cos(2 pi f / rate).
struct GoertzelSums {
    float s1 = 0.0f;
    float s2 = 0.0f;
};

// Runs `count` coefficients over `length` samples read from a ring of that
// length, oldest first from `oldest`.
void runGoertzelBank(const float* ring, int length, int oldest, const float* coefficients, int count,
                     GoertzelSums* sums);
