#include "engine/dsp/primitives/levinson_durbin.h"

#include <algorithm>
#include <cmath>

void levinsonDurbin(const double* r, int p, float* a, float& gain) {
    p = std::min(p, 63);
    for (int j = 1; j <= p; ++j) a[j] = 0.0f;
    double err = r[0];
    if (!(r[0] > 0.0)) {
        gain = 0.0f;
        return;
    }
    // The previous order's coefficients; p never exceeds the largest model.
    float old[64];
    for (int i = 1; i <= p; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) acc -= double(a[j]) * r[i - j];
        double k = acc / err;
        // A NaN autocorrelation must not leave NaN coefficients behind.
        k = std::isnan(k) ? 0.0 : std::clamp(k, -0.9999, 0.9999);
        for (int j = 1; j < i; ++j) old[j] = a[j];
        a[i] = float(k);
        for (int j = 1; j < i; ++j) a[j] = float(double(old[j]) - k * double(old[i - j]));
        err *= (1.0 - k * k);
        if (err <= 0.0) err = 1e-9;
    }
    gain = float(std::sqrt(std::max(err, 0.0)));
}
