// Model files judged by their size before they are read: a model past the
// bound fails its voice's build with a line that names its size, costing no
// memory; a path the client sent is repeated bounded inside that line; and a
// read stops between chunks once its thread's run flag clears.
#include "engine/persona/model_file_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "engine/base/console_line.h"
#include "engine/persona/matrix_file.h"
#include "tests/persona/ai_test_runtime.h"
#include "tests/persona/voice_build_through_engine.h"
#include "tests/support/temp_dir.h"

namespace model_file_open_test {

namespace {

// A file of `bytes` that holds no data blocks: sizing it costs no disk.
std::string sparseFile(const TempDir& dir, const std::string& name, uint64_t bytes) {
    const std::string path = dir.file(name);
    std::ofstream{path};
    EXPECT_EQ(truncate(path.c_str(), off_t(bytes)), 0);
    return path;
}

std::string readFailure(const std::string& path) {
    try {
        readModelFileBytes(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

const std::string kBound = std::to_string(kLargestModelBytes);

}  // namespace

TEST(ModelFileOpen, AGeneratorPastTheBoundFailsItsVoiceByItsSizeAndALongPathIsRepeatedBounded) {
    TestRuntimeFolder runtime;
    TempDir dir;
    const std::string huge = sparseFile(dir, "huge.onnx", uint64_t(2) << 30);
    const std::string longPath = dir.path() + "/" + std::string(300, 'a') + ".onnx";
    const struct {
        std::string generator, reason;
    } cases[] = {
        {huge, huge + " is 2147483648 bytes, over the " + kBound + " bytes a voice model may have; not read"},
        {longPath,
         "cannot open " + longPath.substr(0, kEchoLimit) + "...[cut, " + std::to_string(longPath.size()) + " bytes]"},
    };
    for (const auto& c : cases) {
        const EngineVoiceBuild build = buildVoiceThroughEngine(c.generator, testModel("mel_basis.bin"));
        EXPECT_EQ(build.err, "[AudioEngine] Persona ch0 build failed: " + c.reason +
                                 "\n[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
        EXPECT_LT(build.peakRiseKb, 200 * 1024) << "kB more at the peak for " << c.generator.size();
    }
}

TEST(ModelFileOpen, AFileJustPastTheBoundIsRefusedAndOneWithinItIsRead) {
    TempDir dir;
    const std::string over = sparseFile(dir, "over.onnx", kLargestModelBytes + 1);
    EXPECT_EQ(readFailure(over), over + " is " + std::to_string(kLargestModelBytes + 1) + " bytes, over the " + kBound +
                                     " bytes a voice model may have; not read");
    const std::string within = sparseFile(dir, "within.onnx", 40u << 20);
    EXPECT_EQ(readModelFileBytes(within).size, 40u << 20);
}

// Both readers, the model's and the matrix's, from the first byte on.
TEST(ModelFileOpen, AReadGivesUpOnceItsThreadsRunFlagClears) {
    TempDir dir;
    const std::string model = sparseFile(dir, "model.onnx", 40u << 20);
    const std::string matrix = dir.file("mel_basis.bin");
    const int32_t header[2] = {1, 3};
    const float values[3] = {1, 2, 3};
    std::ofstream(matrix, std::ios::binary)
        .write(reinterpret_cast<const char*>(header), sizeof header)
        .write(reinterpret_cast<const char*>(values), sizeof values);
    std::atomic<bool> running{false};
    stopModelReadsWith(&running);
    std::vector<float> read;
    const MatrixRead matrixRead = readMatrixFile(matrix, {}, read);
    const std::string modelFailure = readFailure(model);
    running.store(true);
    const size_t readWhileRunning = readModelFileBytes(model).size;
    const bool matrixReadWhileRunning = bool(readMatrixFile(matrix, {}, read));
    stopModelReadsWith(nullptr);
    EXPECT_EQ(matrixRead.outcome, MatrixRead::stopped);
    EXPECT_EQ(matrixRead.failure, "stopped reading " + matrix + ": the voice build worker is stopping");
    EXPECT_EQ(modelFailure, "stopped reading " + model + ": the voice build worker is stopping");
    EXPECT_TRUE(matrixReadWhileRunning);
    EXPECT_EQ(read, std::vector<float>(values, values + 3));
    EXPECT_EQ(readWhileRunning, 40u << 20);
}

}  // namespace model_file_open_test
