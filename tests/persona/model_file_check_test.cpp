// Model paths that name no regular file are refused by looking, never by an
// open that could wait for ever; the matrix reader refuses them the same way,
// also when the path turns into a FIFO between the look and the open.
#include "engine/persona/model_file_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "engine/persona/matrix_file.h"
#include "tests/support/switching_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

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
        const MatrixRead matrix = readMatrixFile(pipe, {}, values);
        return std::make_pair(bool(matrix), matrix.failure);
    });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // A reader stuck in its open is let go by a writer that comes and goes.
        close(open(pipe.c_str(), O_WRONLY));
        FAIL() << "the read waited on the FIFO";
    }
    const auto [ok, err] = read.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, pipe + " is a FIFO, not a regular file");
}

TEST(ModelFileCheck, AMatrixFileThatTurnsIntoAFifoAfterTheLookNeverHoldsTheReader) {
    TempDir dir;
    const std::string file = dir.file("retrieval.bin");
    const int32_t header[2] = {2, 3};
    const float values[6] = {1, 2, 3, 4, 5, 6};
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(header), 8).write(
        reinterpret_cast<const char*>(values), 24);
    SwitchingLink link(dir.path(), "switching.bin", file);
    ASSERT_TRUE(waitFor([&] { return link.switches() > 0; }, std::chrono::seconds(30)));
    int read = 0, refused = 0;
    EXPECT_TRUE(link.readsFinish([&] {
        for (int i = 0; i < 2000; ++i) {
            std::vector<float> got;
            const MatrixRead matrix = readMatrixFile(link.path(), {}, got);
            if (matrix)
                read += got == std::vector<float>(values, values + 6);
            else
                refused += matrix.failure == link.path() + " is a FIFO, not a regular file";
        }
    })) << "a read waited in the FIFO's open";
    link.stop();
    // Each read either read the file whole or refused the FIFO it opened.
    EXPECT_EQ(read + refused, 2000);
}

}  // namespace model_file_check_test
