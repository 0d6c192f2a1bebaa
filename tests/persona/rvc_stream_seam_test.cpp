/*
 * Checks the refusals that come before a voice stream is built: block length, index rate, pitch
 * shift and pitch backend. The validators are called directly first. Then RvcStream::create is
 * driven with a counting maker in place of the installed one, which shows that a refused config
 * never reaches the maker and an accepted one reaches it once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/persona/rvc_stream.h"
#include "engine/persona/rvc_validators.h"
#include "tests/support/silent_rvc_stream.h"

namespace rvc_stream_seam_test {

namespace {

TEST(RvcValidators, BlockFramesRoundHalfUpAndRefuseWhatHasNoWholeFrame) {
    const struct {
        double blockMs;
        int32_t frames;
        double deadlineMs;
    } cases[] = {
        {4.0, 0, 0.0},   {5.0, 1, 10.0},  {14.9, 1, 10.0}, {15.0, 2, 20.0},        {64.0, 6, 60.0},
        {0.0, 0, 0.0},   {-5.0, 0, 0.0},  {2e9, 0, 0.0},   {1e9, 100000000, 1e9},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0.0},
    };
    // The deadline follows the rounded frame count, not the requested length: 64 ms is 6.4 frames,
    // so 6 frames and 60 ms. NaN, negative and oversized lengths give 0 for both.
    for (const auto& c : cases) {
        EXPECT_EQ(blockFramesOf(c.blockMs), c.frames) << c.blockMs;
        EXPECT_EQ(blockDeadlineMs(c.blockMs), c.deadlineMs) << c.blockMs;
    }
}

TEST(RvcValidators, RefusalTextsAndPitchBackends) {
    EXPECT_EQ(validateIndexRate("[T]", 1.5f, "tail"), "[T] REFUSED: indexRate 1.5 is outside 0 to 1; tail");
    EXPECT_EQ(validateIndexRate("[T]", std::nanf(""), "tail"), "[T] REFUSED: indexRate is not a finite number; tail");
    EXPECT_EQ(validatePitchShift("[T]", -49, "tail"), "[T] REFUSED: pitch shift -49 is outside -48 to 48 semitones; tail");
    EXPECT_TRUE(isValidPitchBackend(0));
    EXPECT_TRUE(isValidPitchBackend(2));
    EXPECT_FALSE(isValidPitchBackend(3));
    // The cast wraps -1 to 4294967295, so an upper bound alone refuses it.
    EXPECT_FALSE(isValidPitchBackend(static_cast<uint32_t>(-1)));
}

// Answers the refusal text, or an empty string when create succeeds; a stream built here is
// dropped at once.
std::string refusalOf(const RvcStreamConfig& config) {
    try {
        RvcStream::create(config);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(RvcStreamCreate, RefusesBeforeAnyMakerRunsAndBuildsThroughTheInstalledOne) {
    int made = 0;
    RvcStream::Maker previous = RvcStream::replaceMaker([&](const RvcStreamConfig&) {
        ++made;
        return std::make_unique<SilentRvcStream>();
    });
    RvcStreamConfig config;
    config.blockMs = 4;
    EXPECT_EQ(refusalOf(config),
              "[RvcStream] REFUSED: blockMs 4 makes no whole 10 ms frame; no stream was built and no file was opened");
    // 60 ms makes 6 whole frames, so the pitch shift is now the only reason to refuse.
    config.blockMs = 60;
    config.f0UpKey = 49;
    EXPECT_EQ(refusalOf(config),
              "[RvcStream] REFUSED: pitch shift 49 is outside -48 to 48 semitones; no stream was built and no file "
              "was opened");
    EXPECT_EQ(made, 0);

    config.f0UpKey = -48;
    std::unique_ptr<RvcStream> stream = RvcStream::create(config);
    EXPECT_TRUE(RvcStream::isBuilt(stream));
    EXPECT_EQ(made, 1);
    RvcStream::destroy(std::move(stream));
    EXPECT_FALSE(RvcStream::isBuilt(stream));

    RvcStream::replaceMaker([](const RvcStreamConfig&) { return std::unique_ptr<RvcStream>(); });
    EXPECT_EQ(refusalOf(config), "[RvcStream] the converter could not be built; no stream was built");
    // The maker is shared through static calls, so the previous one must go back before another
    // test creates a stream.
    RvcStream::replaceMaker(std::move(previous));
}

}  // namespace

}  // namespace rvc_stream_seam_test
