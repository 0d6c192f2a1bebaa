#pragma once
// The analysis window's spectrum as a partial leaves it in the bands around
// its own position: what the stretcher subtracts to part neighbouring
// partials, and what it lays down to rebuild a moved partial on its own.
#include <complex>
#include <vector>

class PartialWindow {
public:
    // How far from a partial (in bands) its spectrum is kept for parting
    // neighbours; beyond this the window's sidelobes lie below the frame's
    // own rounding next to a partial of like level.
    static constexpr int kReach = 6;
    static constexpr int kSteps = 64;  // table points per band

    // Tabulates the spectrum of `window` whose phases refer to sample
    // `phaseReference`, for a half-bin transform of fftSize, out to `reach`
    // bands at `steps` points a band. Allocates.
    void build(const std::vector<float>& window, int phaseReference, int fftSize, int reach = kReach,
               int steps = kSteps);
    bool built() const { return !table.empty(); }
    int reach() const { return reach_; }

    // The value a unit partial at fractional band p leaves in band p + d,
    // |d| < reach(); zero outside.
    std::complex<float> at(float d) const {
        const float x = (d + float(reach_)) * float(steps_);
        if (!(x >= 0.0f) || !(x < float(reach_ * 2 * steps_))) return {};
        const int i = int(x);
        const float f = x - float(i);
        const std::complex<float> a = table[size_t(i)], b = table[size_t(i + 1)];
        return {a.real() + (b.real() - a.real()) * f, a.imag() + (b.imag() - a.imag()) * f};
    }

    // dest[b] += amplitude x at(b - position) for every band b in
    // [first, last] within reach of the position.
    void accumulate(std::complex<float> amplitude, float position, int first, int last,
                    std::complex<float>* dest) const;

private:
    void buildColumns();
    // n / steps for the n >= 0 that laying down divides (see stepShift_).
    int wholeBands(int n) const { return (stepShift_ >= 0 && n >= 0) ? n >> stepShift_ : n / steps_; }

    int reach_ = kReach, steps_ = kSteps;
    // log2 of steps_ where it is a power of two (every use here), else -1: a
    // shift in place of the division each partial laid down made.
    int stepShift_ = 6;
    std::vector<std::complex<float>> table;
    // The table again, one row per step within a band and one column per
    // whole band, real and imaginary parts apart: a run of bands at one
    // fraction reads consecutive floats, which the laying-down loop
    // vectorises (read with a stride of kSteps points it could not). Row
    // `steps` continues row 0 one band on, so a point's upper neighbour is
    // always in the next row.
    std::vector<float> columnsRe, columnsIm;
};
