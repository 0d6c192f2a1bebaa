#pragma once
// The autocorrelation of a stretch of samples over a range of lags, many lags
// side by side, for pitch searches that run on the mix thread. Each lag's sum
// adds its products in order, so it is the plain loop's, bit for bit.

// Zeroed samples the caller leaves after the stretch: lags that run out of
// samples read them while their neighbours carry on.
constexpr int kAutocorrelationPadding = 64;

// sums[L - firstLag] = sum over k = 0 .. n - 1 - L of x[k + L] x[k], for every
// lag L from firstLag to lastLag (both at least 0). For finite x only: a
// padding zero times an infinite sample would spoil its lag's sum.
void autocorrelateLags(const float* x, int n, int firstLag, int lastLag, float* sums);
