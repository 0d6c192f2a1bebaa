// The model-backed converter on the real runtime with generated models: its
// refusals, the choices its session prints, block counts and the crossfade.
#include "engine/persona/rvc_model_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "engine/persona/ai_runtime_loader.h"
#include "tests/persona/ai_test_runtime.h"
#include "tests/support/output_capture.h"

namespace rvc_model_stream_test {

namespace {

// The sample counts in the tests below rest on blockMs: 60 ms at 16 kHz is 960 samples in, and
// each such block gives 2400 samples out. Changing it here breaks those numbers.
RvcStreamConfig voiceConfig(const std::string& generator = "gen.onnx") {
    RvcStreamConfig config;
    config.contentOnnx = testModel("content.onnx");
    config.rmvpeOnnx = testModel("rmvpe.onnx");
    config.genOnnx = testModel(generator);
    config.melBasisBin = testModel("mel_basis.bin");
    config.blockMs = 60;
    return config;
}

// An empty result means the stream was built, so a setting that is wrongly accepted shows up as a
// mismatch with the expected text.
std::string refusalOf(const RvcStreamConfig& config) {
    try {
        RvcStream::create(config);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The layout is two 32-bit counts, rows then columns, followed by the floats row by row. The file
// name is fixed, so a second call with the same folder overwrites the first file. The stream's
// destructor flushes the data before the caller sees the path.
std::string writeVectors(const TempDir& dir, int32_t rows) {
    const std::string path = dir.file("retrieval.bin");
    std::ofstream out(path, std::ios::binary);
    const int32_t cols = 768;
    out.write(reinterpret_cast<const char*>(&rows), 4);
    out.write(reinterpret_cast<const char*>(&cols), 4);
    std::vector<float> values(size_t(rows) * 768, 0.25f);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
    return path;
}

std::vector<float> speechLike(int samples) {
    std::vector<float> x(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) x[size_t(i)] = 0.3f * float(std::sin(2 * M_PI * 140.0 * i / 16000.0));
    return x;
}

}  // namespace

TEST(RvcModelStream, RefusalsNameTheSettingAndBuildNothing) {
    TestRuntimeFolder runtime;
    const std::string tail = "; no session was built and no file was opened";
    struct Case {
        void (*change)(RvcStreamConfig&);
        std::string text;
    };
    // The stream itself refuses the block length and the pitch shift; the session refuses the
    // rest, which is why the prefixes and endings differ. The lambdas capture nothing and so
    // convert to the plain function pointer in Case. The largest uint32_t is expected to print as
    // -1.
    const Case cases[] = {
        {[](RvcStreamConfig& c) { c.blockMs = 4; },
         "[RvcStream] REFUSED: blockMs 4 makes no whole 10 ms frame; no stream was built and no file was opened"},
        {[](RvcStreamConfig& c) { c.f0UpKey = 49; },
         "[RvcStream] REFUSED: pitch shift 49 is outside -48 to 48 semitones; no stream was built and no file was opened"},
        {[](RvcStreamConfig& c) { c.pitchBackend = uint32_t(-1); },
         "[RvcSession] REFUSED: pitch backend -1 is not one a session can build (0 RMVPE, 1 FCPE, 2 REAPER)" + tail},
        {[](RvcStreamConfig& c) { c.nprobe = 65; }, "[RvcSession] REFUSED: nprobe 65 is outside 1 to 64" + tail},
        {[](RvcStreamConfig& c) { c.nprobe = 0; }, "[RvcSession] REFUSED: nprobe 0 is outside 1 to 64" + tail},
        {[](RvcStreamConfig& c) { c.indexRate = 1.5f; }, "[RvcSession] REFUSED: indexRate 1.5 is outside 0 to 1" + tail},
        {[](RvcStreamConfig& c) { c.indexRate = std::numeric_limits<float>::quiet_NaN(); },
         "[RvcSession] REFUSED: indexRate is not a finite number" + tail},
    };
    for (const Case& c : cases) {
        // A fresh configuration for each case keeps one bad setting from hiding the next.
        RvcStreamConfig config = voiceConfig();
        config.contentOnnx = runtime.path() + "/never-opened.onnx";  // a refusal must come before any file
        c.change(config);
        EXPECT_EQ(refusalOf(config), c.text);
    }
}

TEST(RvcModelStream, SessionSaysWhichPitchBackendAndRetrievalItUses) {
    TestRuntimeFolder runtime;
    TempDir dir;
    loadAiRuntime();  // its own lines come before what is checked here
    OutputCapture capture;
    RvcStreamConfig noRmvpe = voiceConfig();
    noRmvpe.rmvpeOnnx = dir.file("absent.onnx");
    auto fallback = RvcStream::create(noRmvpe);
    // The cast is unchecked and holds only while create returns an RvcModelStream. Backend 2 is
    // REAPER, the fallback when the RMVPE file does not exist.
    EXPECT_EQ(static_cast<RvcModelStream&>(*fallback).modelSession().effectiveBackend(), 2u);

    RvcStreamConfig fcpe = voiceConfig();
    fcpe.pitchBackend = 1;
    fcpe.fcpeOnnx = testModel("fcpe.onnx");
    // No centroid or assignment file is set, so the 5000 vectors can only be searched by brute
    // force.
    fcpe.retrievalBin = writeVectors(dir, 5000);
    auto withFcpe = RvcStream::create(fcpe);
    EXPECT_EQ(static_cast<RvcModelStream&>(*withFcpe).modelSession().effectiveBackend(), 1u);

    RvcStreamConfig noFcpe = voiceConfig();
    noFcpe.pitchBackend = 1;
    auto fcpeFallback = RvcStream::create(noFcpe);
    EXPECT_EQ(static_cast<RvcModelStream&>(*fcpeFallback).modelSession().effectiveBackend(), 2u);
    // One capture spans all three builds, so the order of the lines is checked too. The middle
    // build got the backend it asked for and therefore prints only its retrieval line.
    EXPECT_EQ(capture.out(),
              "[RvcSession] RMVPE requested but unavailable (dev-only model) — using REAPER\n"
              "[RvcSession] retrieval: OFF\n"
              "[RvcSession] retrieval: brute-force (5000 vecs)\n"
              "[RvcSession] FCPE requested but unavailable (dropped from the product) — using REAPER\n"
              "[RvcSession] retrieval: OFF\n");
}

TEST(RvcModelStream, ThreeAndAHalfBlocksConvertThreeAndKeepHalf) {
    TestRuntimeFolder runtime;
    auto stream = RvcStream::create(voiceConfig());
    ASSERT_EQ(stream->blockSamples16k(), 960);
    // At 2400 samples for 60 ms the output runs at 40 kHz, so this crossfade is 50 ms long.
    EXPECT_EQ(stream->crossfadeSamples(), 2000);
    const std::vector<float> input = speechLike(3360);
    // 900 samples are 60 short of a block, so nothing is converted and all of them wait.
    stream->push(input.data(), 900);
    EXPECT_EQ(stream->outputAvailable(), 0);
    EXPECT_EQ(stream->pendingInput(), 900);
    // The total is now 3360 samples: three blocks use 2880 and leave 480 waiting, and the output
    // is 3 * 2400 = 7200.
    stream->push(input.data() + 900, 3360 - 900);
    EXPECT_EQ(stream->pendingInput(), 480);
    EXPECT_EQ(stream->outputAvailable(), 7200);
    std::vector<float> out(9000);
    // Asking for more than there is returns what is there, and the next call returns 0 rather than
    // waiting or padding.
    EXPECT_EQ(stream->pull(out.data(), 9000), 7200);
    EXPECT_EQ(stream->pull(out.data(), 9000), 0);
    uint32_t blocks = 0;
    double worst = 0, sum = 0;
    stream->takeTiming(blocks, worst, sum);
    EXPECT_EQ(blocks, 3u);
    EXPECT_GE(sum, worst);
    // Taking the timing also clears it, so a second call with no push between them reports no
    // blocks.
    stream->takeTiming(blocks, worst, sum);
    EXPECT_EQ(blocks, 0u);
}

// The test voice sings on the shipped voices' speaker rows only, so a
// request must name one of them to hear it.
TEST(RvcModelStream, TheTestVoiceSingsOnItsSpeakerRows) {
    TestRuntimeFolder runtime;
    const std::vector<float> input = speechLike(960 * 3);
    for (const auto& [row, sings] : {std::pair{0, false}, {1, false}, {2, true}, {7, true}}) {
        SCOPED_TRACE(row);
        RvcStreamConfig config = voiceConfig("gen_sine.onnx");
        config.speakerId = row;
        auto stream = RvcStream::create(config);
        stream->push(input.data(), int(input.size()));
        std::vector<float> out(7200);
        ASSERT_EQ(stream->pull(out.data(), 7200), 7200);
        float peak = 0.0f;
        // The first 2400 samples are the block that fades in from silence, so the peak is taken
        // only after them.
        for (size_t i = 2400; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
        // A sine of 0.5, lifted by up to the square root of 2 where blocks cross-fade.
        if (sings) EXPECT_TRUE(peak > 0.45f && peak < 0.75f) << peak;
        else EXPECT_EQ(peak, 0.0f);
    }
}

TEST(RvcModelStream, ContinuousGeneratorOutputStaysContinuousAcrossBlocks) {
    TestRuntimeFolder runtime;
    RvcStreamConfig config = voiceConfig("gen_sine.onnx");
    config.speakerId = 4;
    auto stream = RvcStream::create(config);
    const std::vector<float> input = speechLike(960 * 12);
    stream->push(input.data(), int(input.size()));
    std::vector<float> out(size_t(stream->outputAvailable()));
    ASSERT_EQ(stream->pull(out.data(), int(out.size())), 12 * 2400);
    // The generator's 200 Hz sine of amplitude 0.5 moves at most 0.0157 per
    // sample; a crossfade of two aligned copies may lift that by up to 1.5x.
    // A misaligned splice would jump by up to 1.
    double worstStep = 0.0;
    // Starting at 2401 makes the first difference the one between samples 2401 and 2400, which
    // leaves the fade-in of the first block out. The limit of 0.025 sits just above 0.0157 * 1.5,
    // about 0.0236, and far below the jump of a bad splice.
    for (size_t i = 2400 + 1; i < out.size(); ++i) worstStep = std::max(worstStep, double(std::fabs(out[i] - out[i - 1])));
    EXPECT_LT(worstStep, 0.025);
    EXPECT_GE(stream->alignmentSlack(), 0);
    // After a reset the next block fades in from silence.
    stream->reset();
    stream->push(input.data(), 960);
    ASSERT_EQ(stream->pull(out.data(), 2400), 2400);
    EXPECT_LT(std::fabs(out[0]), 0.01f);
}

TEST(RvcModelStream, GeneratorAnsweringTooLittleStillYieldsWholeBlocks) {
    TestRuntimeFolder runtime;
    auto stream = RvcStream::create(voiceConfig("gen_short.onnx"));  // 40 samples a frame: 1200 a block
    const std::vector<float> input = speechLike(960 * 3);
    stream->push(input.data(), int(input.size()));
    std::vector<float> out(7200);
    // 1200 samples are half of the 2400 a block owes, yet three blocks must still give 7200. The
    // finite check below would catch a missing half filled with garbage that is NaN or infinite.
    ASSERT_EQ(stream->pull(out.data(), 7200), 7200);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(RvcModelStream, LiveSettersRefuseWithoutChangingAnything) {
    TestRuntimeFolder runtime;
    auto stream = RvcStream::create(voiceConfig());
    OutputCapture capture;
    EXPECT_FALSE(stream->setPitchShift(60));
    // The ends of each range, -48 here and 1.0 below, are accepted. Accepted values print nothing,
    // so the captured text holds the two refusals alone.
    EXPECT_TRUE(stream->setPitchShift(-48));
    EXPECT_FALSE(stream->setIndexRate(2.0f));
    EXPECT_TRUE(stream->setIndexRate(1.0f));
    EXPECT_EQ(capture.out(),
              "[RvcStream] REFUSED: pitch shift 60 is outside -48 to 48 semitones; the stream kept the one it had\n"
              "[RvcStream] REFUSED: indexRate 2 is outside 0 to 1; the stream kept the one it had\n");
}

TEST(RvcModelStream, RetrievalIndexSwapsReuseTheCache) {
    TestRuntimeFolder runtime;
    TempDir dir;
    auto stream = RvcStream::create(voiceConfig());
    RvcSession& session = static_cast<RvcModelStream&>(*stream).modelSession();
    const uint32_t before = session.indexGeneration();
    const std::string vectors = writeVectors(dir, 20);
    EXPECT_TRUE(stream->setRetrievalIndex(vectors, "", ""));
    auto first = session.currentIndex();
    std::filesystem::remove(vectors);  // a cached index is not read again
    // The vectors file is gone and the other two names are new, yet the same index comes back: the
    // cache is looked up by the path of the vectors.
    EXPECT_TRUE(stream->setRetrievalIndex(vectors, "other", "files"));
    EXPECT_EQ(session.currentIndex(), first);
    // An empty path returns false but still takes effect, since it removes the current index.
    EXPECT_FALSE(stream->setRetrievalIndex("", "", ""));
    EXPECT_EQ(session.currentIndex(), nullptr);
    // All three calls count as a change: the first load, the cache hit and the removal.
    EXPECT_EQ(session.indexGeneration(), before + 3);
    ASSERT_TRUE(stream->setIndexRate(1.0f));
    // Removing the index did not empty the cache; with the file deleted, this call can succeed
    // only from there.
    EXPECT_TRUE(stream->setRetrievalIndex(vectors, "", ""));
    const std::vector<float> input = speechLike(960 * 2);
    stream->push(input.data(), int(input.size()));  // the blend searches the index
    EXPECT_EQ(stream->outputAvailable(), 4800);
}

TEST(RvcModelStream, PerStageReportEvery32Blocks) {
    TestRuntimeFolder runtime;
    setenv("VOCARI_PERSTAGE", "1", 1);
    RvcStreamConfig config = voiceConfig();
    config.blockMs = 10;
    config.contextMs = 100;
    auto stream = RvcStream::create(config);
    OutputCapture capture;
    // A 10 ms block is 160 samples, so this is 33 blocks: one report after the 32nd, while the
    // 33rd only begins the next group. A report for every block would be counted more than once.
    const std::vector<float> input = speechLike(160 * 33);
    stream->push(input.data(), int(input.size()));
    const std::string out = capture.out();
    EXPECT_EQ(countOf(out, "[perstage] content "), 1u) << out;
    EXPECT_NE(out.find(" ms/block (mean of 32)\n"), std::string::npos) << out;
}

}  // namespace rvc_model_stream_test
