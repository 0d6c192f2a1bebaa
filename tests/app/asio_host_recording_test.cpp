// vocari-asio-host records a driver's inputs as the engine reads them, refuses
// a sample type the engine does not read, and leaves no file when it cannot
// write the whole recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_fixture.h"
#include "tests/support/folder_names.h"
#include "tests/support/full_disk.h"
#include "tests/support/read_file.h"

namespace asio_host_recording_test {

namespace {

// The sine every input of a simulated driver carries: 440 Hz at 0.5.
const double kInputRms = 0.5 / std::sqrt(2.0);

class AsioHostRecording : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> run(std::vector<std::string> args) {
        args[0] = builtProgram(args[0]);
        auto program = std::make_unique<ChildProcess>(args, home.env());
        EXPECT_TRUE(program->wait());
        return program;
    }

    // A simulated driver whose channels all have samples of `type`.
    void addDriver(const std::string& name, int type) {
        ASSERT_EQ(run({"vocari-sim", "asio", "add", name, "--type", std::to_string(type), "--rates", "48000"})->exitCode(),
                  0);
    }

    EngineFixture home;
};

// The left channel of a float WAV file; empty when there is no data chunk.
std::vector<float> leftChannel(const std::string& path) {
    const std::string bytes = readFile(path);
    const size_t data = bytes.find("data");
    std::vector<float> left;
    for (size_t at = data + 8; data != std::string::npos && at + 8 <= bytes.size(); at += 8) {
        float v;
        std::memcpy(&v, bytes.data() + at, 4);
        left.push_back(v);
    }
    return left;
}

double rmsOf(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples) sum += double(v) * v;
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

}  // namespace

// Integer samples were once written as floats: NaNs and values far past full scale.
TEST_F(AsioHostRecording, RecordsTheInputsOfEverySampleTypeTheEngineReads) {
    const struct {
        int type;
        const char* name;
    } types[] = {
        {0, "Int16MSB"},   {1, "Int24MSB"},   {2, "Int32MSB"},   {3, "Float32MSB"},     {4, "Float64MSB"},
        {16, "Int16LSB"},  {17, "Int24LSB"},  {18, "Int32LSB"},  {19, "Float32LSB"},    {20, "Float64LSB"},
        {24, "Int32LSB16"}, {27, "Int32LSB24"},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.name);
        const std::string driver = std::string("Acme ") + t.name;
        addDriver(driver, t.type);
        const std::string out = home.home.file(std::string(t.name) + ".wav");
        auto recorded = run({"vocari-asio-host", "--driver", driver, "--out", out, "--seconds", "0.1"});
        ASSERT_EQ(recorded->exitCode(), 0) << recorded->err();
        EXPECT_EQ(recorded->out(), "recorded 4800 frames from inputs 0/1 to " + out + "\n");
        const std::vector<float> left = leftChannel(out);
        ASSERT_EQ(left.size(), 4800u);
        for (float v : left) ASSERT_LE(std::fabs(v), 0.5f + 1e-4f) << "a sample that is no part of the sine";
        EXPECT_NEAR(rmsOf(left), kInputRms, 0.01);
    }
}

// A type the engine does not read is named before anything is recorded.
TEST_F(AsioHostRecording, RefusesASampleTypeTheEngineDoesNotRead) {
    addDriver("Dsd Box", 32);
    const std::string out = home.home.file("dsd.wav");
    auto refused = run({"vocari-asio-host", "--driver", "Dsd Box", "--out", out, "--seconds", "0.1"});
    EXPECT_EQ(refused->exitCode(), 1);
    EXPECT_EQ(refused->out(), "");
    EXPECT_EQ(refused->err(), "vocari-asio-host: input 0 of Dsd Box has samples of type 32, which cannot be recorded\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A full disk was once answered with "recorded" and a file cut at 64 KiB,
// and under a file size limit the program was ended by its signal, silently,
// with that cut file left beside the older recording.
TEST_F(AsioHostRecording, AFullDiskFailsTheRecordingAndLeavesNoFile) {
    addDriver("Acme Studio ASIO", 18);
    TempDir records;
    const std::string out = records.file("acme.wav");
    std::ofstream(out) << "an older recording";
    ChildProcess recorder(onADiskThatFillsAt(kSmallDiskBytes, {builtProgram("vocari-asio-host"), "--driver",
                                                               "Acme Studio ASIO", "--out", out, "--seconds", "0.5"}),
                          home.env());
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.exitCode(), 1);
    EXPECT_EQ(recorder.out(), "");
    EXPECT_EQ(recorder.err(), "cannot write " + out + ": " + kPastTheLimit + "\n");
    EXPECT_EQ(readFile(out), "an older recording");
    EXPECT_EQ(namesIn(records.path()), std::vector<std::string>{"acme.wav"}) << "a part of the recording was left";
}

}  // namespace asio_host_recording_test
