// The detector band limit shared by the gate and the compressor: off at the
// ends of its ranges, designed below the Nyquist limit, channel 1 only in stereo.
#include "engine/dsp/dynamics/detector_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace detector_filter_test {

namespace {

// The detector copies of `frames` frames of two different tones.
std::vector<float> filtered(DetectorFilter& f, int frames, int rate, bool stereo, std::vector<float>* second = nullptr) {
    std::vector<float> out;
    for (int i = 0; i < frames; ++i) {
        float d0 = float(0.5 * std::sin(2 * M_PI * 3000.0 * i / rate));
        float d1 = float(0.25 * std::sin(2 * M_PI * 100.0 * i / rate));
        f.filter(d0, d1, stereo);
        out.push_back(d0);
        if (second) second->push_back(d1);
    }
    return out;
}

}  // namespace

TEST(DetectorFilter, CutoffsAtTheEndsOfTheirRangesLeaveTheDetectorUntouched) {
    DetectorFilter f;
    f.configure(20.0f, 20000.0f, 48000);
    std::vector<float> second;
    const std::vector<float> first = filtered(f, 480, 48000, true, &second);
    for (int i = 0; i < 480; ++i) {
        ASSERT_EQ(first[size_t(i)], float(0.5 * std::sin(2 * M_PI * 3000.0 * i / 48000)));
        ASSERT_EQ(second[size_t(i)], float(0.25 * std::sin(2 * M_PI * 100.0 * i / 48000)));
    }
}

TEST(DetectorFilter, ALowPassAboveTheNyquistShareIsDesignedAtIt) {
    // At 8000 Hz the highest design is 3600 Hz; 5000 Hz would fold over.
    DetectorFilter above, atLimit;
    above.configure(20.0f, 5000.0f, 8000);
    atLimit.configure(20.0f, 3600.0f, 8000);
    const std::vector<float> a = filtered(above, 800, 8000, false);
    const std::vector<float> b = filtered(atLimit, 800, 8000, false);
    EXPECT_EQ(a, b);
    for (float v : a) ASSERT_LT(std::fabs(v), 1.0f);
}

TEST(DetectorFilter, ChannelOneIsFilteredOnlyInStereo) {
    DetectorFilter f;
    f.configure(1000.0f, 20000.0f, 48000);
    std::vector<float> second;
    filtered(f, 4800, 48000, false, &second);
    for (int i = 0; i < 4800; ++i)
        ASSERT_EQ(second[size_t(i)], float(0.25 * std::sin(2 * M_PI * 100.0 * i / 48000))) << i;

    DetectorFilter stereo;
    stereo.configure(1000.0f, 20000.0f, 48000);
    second.clear();
    filtered(stereo, 4800, 48000, true, &second);
    float tail = 0.0f;
    for (size_t i = 2400; i < second.size(); ++i) tail = std::max(tail, std::fabs(second[i]));
    EXPECT_LT(tail, 0.01f) << "the 1 kHz high-pass removes the 100 Hz tone";
}

}  // namespace detector_filter_test
