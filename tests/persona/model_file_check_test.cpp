// Model paths that name no regular file are refused by looking, never by an
// open that could wait for ever; the matrix reader refuses them the same way.
#include "engine/persona/model_file_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "engine/persona/matrix_file.h"
#include "tests/support/temp_dir.h"

namespace model_file_check_test {

TEST(ModelFileCheck, OnlyRegularFilesAndAbsentPathsPass) {
    TempDir dir;
    std::ofstream(dir.file("model.onnx")) << "onnx";
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.file("model.onnx").c_str(), dir.file("to-model").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("pipe").c_str(), dir.file("to-pipe").c_str()), 0);
    struct Case {
        std::string path;
        std::string refusal;
    } cases[] = {
        {dir.file("model.onnx"), ""},
        {dir.file("to-model"), ""},
        {dir.file("absent.onnx"), ""},
        {dir.file("pipe"), dir.file("pipe") + " is a FIFO, not a regular file"},
        {dir.file("to-pipe"), dir.file("to-pipe") + " is a FIFO, not a regular file"},
        {dir.path(), dir.path() + " is a folder, not a regular file"},
        {"/dev/null", "/dev/null is a device, not a regular file"},
    };
    for (const Case& c : cases) EXPECT_EQ(modelFileRefusal(c.path), c.refusal) << c.path;
}

TEST(ModelFileCheck, TheMatrixReaderRefusesAFifoWithoutOpeningIt) {
    TempDir dir;
    const std::string pipe = dir.file("mel_basis.bin");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] {
        std::vector<float> values;
        int32_t rows = 0, cols = 0;
        testing::internal::CaptureStderr();
        const bool ok = readMatrixFile(pipe, values, rows, cols);
        return std::make_pair(ok, testing::internal::GetCapturedStderr());
    });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // A reader stuck in its open is let go by a writer that comes and goes.
        close(open(pipe.c_str(), O_WRONLY));
        FAIL() << "the read waited on the FIFO";
    }
    const auto [ok, err] = read.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, pipe + " is a FIFO, not a regular file\n");
}

}  // namespace model_file_check_test
