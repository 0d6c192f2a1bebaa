// Matrix files as voices ship them: both layouts, size checks against the
// header, and exact half-float conversion.
#include "engine/persona/matrix_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace matrix_file_test {

namespace {

void appendInt(std::string& bytes, int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

std::string header(bool tagged, int32_t rows, int32_t cols) {
    std::string bytes = tagged ? "PF16" : "";
    appendInt(bytes, rows);
    appendInt(bytes, cols);
    return bytes;
}

}  // namespace

TEST(MatrixFile, SizeMustMatchTheHeaderUpToOneElement) {
    struct Case {
        bool tagged;
        int valueBytes;
        bool reads;
        std::string line;  // after the path
    };
    const Case cases[] = {
        {true, 12, true, ""},
        {true, 13, true, ""},
        {true, 14, false, ": header claims 2x3 (6 halfs) but the file holds 7 (26 bytes)\n"},
        {false, 24, true, ""},
        {false, 27, true, ""},
        {false, 20, false, ": header claims 2x3 (6 floats) but the file holds 5 (28 bytes)\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = writeFile(dir, "m.bin", header(c.tagged, 2, 3) + std::string(size_t(c.valueBytes), '\0'));
        std::vector<float> values;
        int32_t rows = 0, cols = 0;
        OutputCapture capture;
        EXPECT_EQ(readMatrixFile(path, values, rows, cols), c.reads) << c.tagged << " " << c.valueBytes;
        if (c.reads) {
            EXPECT_EQ(values.size(), 6u);
            EXPECT_EQ(rows, 2);
            EXPECT_EQ(cols, 3);
            EXPECT_EQ(capture.err(), "");
        } else {
            EXPECT_EQ(capture.err(), "corrupt matrix " + path + c.line);
        }
    }
}

TEST(MatrixFile, BadHeadersAndMissingFiles) {
    TempDir dir;
    const std::string sixBytes = writeFile(dir, "six.bin", std::string(6, '\1'));
    const std::string noRows = writeFile(dir, "rows0.bin", header(false, 0, 3) + std::string(12, '\0'));
    const std::string negativeCols = writeFile(dir, "cols.bin", header(true, 2, -1));
    std::vector<float> values;
    int32_t rows = 0, cols = 0;
    OutputCapture capture;
    EXPECT_FALSE(readMatrixFile(sixBytes, values, rows, cols));
    EXPECT_FALSE(readMatrixFile(noRows, values, rows, cols));
    EXPECT_FALSE(readMatrixFile(negativeCols, values, rows, cols));
    EXPECT_FALSE(readMatrixFile(dir.file("absent.bin"), values, rows, cols));
    EXPECT_EQ(capture.err(), "bad matrix header " + sixBytes + "\nbad matrix header " + noRows + "\nbad matrix header " +
                                 negativeCols + "\ncannot open " + dir.file("absent.bin") + "\n");
}

TEST(MatrixFile, HalvesConvertExactly) {
    TempDir dir;
    std::string bytes = header(true, 1, 6);
    for (uint16_t h : {0x3C00, 0x0001, 0x7C00, 0xFC00, 0x8000, 0x03FF}) bytes.append(reinterpret_cast<const char*>(&h), 2);
    std::vector<float> values;
    int32_t rows = 0, cols = 0;
    ASSERT_TRUE(readMatrixFile(writeFile(dir, "h.bin", bytes), values, rows, cols));
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], std::ldexp(1.0f, -24));
    EXPECT_EQ(values[2], std::numeric_limits<float>::infinity());
    EXPECT_EQ(values[3], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::signbit(values[4]) && values[4] == 0.0f);
    EXPECT_EQ(values[5], std::ldexp(1023.0f, -24));  // largest subnormal
    uint32_t nanBits;
    const float nan = halfToFloat(0x7E01);
    std::memcpy(&nanBits, &nan, 4);
    EXPECT_EQ(nanBits, 0x7FC02000u);  // the payload moves up with the mantissa
}

TEST(MatrixFile, UntaggedRowsThatSpellTheTagReadAsTagged) {
    TempDir dir;
    int32_t tagRows;
    std::memcpy(&tagRows, "PF16", 4);
    ASSERT_EQ(tagRows, 909198928);
    std::string bytes = header(false, tagRows, 1);  // rows "PF16", then 1 taken as the row count
    appendInt(bytes, 1);                            // the column count of the tagged reading
    bytes += std::string(2, '\0');
    std::vector<float> values;
    int32_t rows = 0, cols = 0;
    EXPECT_TRUE(readMatrixFile(writeFile(dir, "t.bin", bytes), values, rows, cols));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(cols, 1);
}

}  // namespace matrix_file_test
