#pragma once
// Linear-prediction coefficients from an autocorrelation (x[n] ~ sum a_j x[n-j]),
// with reflection coefficients kept inside the unit circle so the all-pole
// filter built from them stays stable. Allocates nothing.

// r[0..p] in, a[1..p] out (a[0] is left alone); gain = sqrt of the final error.
// Orders above 63 are cut to 63.
void levinsonDurbin(const double* r, int p, float* a, float& gain);
