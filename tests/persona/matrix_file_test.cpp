// Matrix files as voices ship them: both layouts, size checks against the
// header, what a use takes judged before anything is read, and exact
// half-float conversion.
#include "engine/persona/matrix_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "tests/persona/ai_test_runtime.h"
#include "tests/persona/voice_build_through_engine.h"
#include "tests/support/peak_resident.h"
#include "tests/support/temp_dir.h"

namespace matrix_file_test {

namespace {

// The bytes keep the machine's own order, so these headers are written in the byte order of the
// host.
void appendInt(std::string& bytes, int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

// The tag goes in front of the two counts, so values start at byte 12 in a tagged file and at byte
// 8 in an untagged one.
std::string header(bool tagged, int32_t rows, int32_t cols) {
    std::string bytes = tagged ? "PF16" : "";
    appendInt(bytes, rows);
    appendInt(bytes, cols);
    return bytes;
}

// A matrix whose header agrees with a size of `bytes`, holding no data blocks:
// sizing it costs no disk.
std::string sparseMatrix(const TempDir& dir, const std::string& name, bool tagged, int32_t rows, int32_t cols,
                         uint64_t bytes) {
    const std::string path = writeFile(dir, name, header(tagged, rows, cols));
    // The size covers the whole file, header included; the part truncate adds reads as zeros.
    EXPECT_EQ(truncate(path.c_str(), off_t(bytes)), 0);
    return path;
}

constexpr uint64_t kGiB = uint64_t(1) << 30;

}  // namespace

TEST(MatrixFile, SizeMustMatchTheHeaderUpToOneElement) {
    struct Case {
        bool tagged;
        int valueBytes;
        bool reads;
        std::string line;  // after the path
    };
    // The 6 values need 12 bytes as halves or 24 as floats. A spare tail shorter than one element
    // is tolerated: 13 / 2 is still 6 and 27 / 4 is still 6. A whole element more (14 / 2 = 7) or
    // less (20 / 4 = 5) is refused.
    const Case cases[] = {
        {true, 12, true, ""},
        {true, 13, true, ""},
        {true, 14, false, ": header claims 2x3 (6 halfs) but the file holds 7"},
        {false, 24, true, ""},
        {false, 27, true, ""},
        {false, 20, false, ": header claims 2x3 (6 floats) but the file holds 5"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = writeFile(dir, "m.bin", header(c.tagged, 2, 3) + std::string(size_t(c.valueBytes), '\0'));
        std::vector<float> values;
        // An empty shape asks for no particular rows or columns, so the size check alone decides.
        const MatrixRead read = readMatrixFile(path, {}, values);
        EXPECT_EQ(bool(read), c.reads) << c.tagged << " " << c.valueBytes;
        if (c.reads) {
            EXPECT_EQ(values.size(), 6u);
            EXPECT_EQ(read.rows, 2);
            EXPECT_EQ(read.cols, 3);
            EXPECT_EQ(read.failure, "");
        } else {
            EXPECT_EQ(read.failure, "corrupt matrix " + path + c.line);
        }
    }
}

TEST(MatrixFile, BadHeadersAndMissingFiles) {
    TempDir dir;
    // Six bytes cannot hold two 4-byte counts. The next file is long enough but claims no rows,
    // and the third shows that the counts behind a tag are checked as well.
    const std::string sixBytes = writeFile(dir, "six.bin", std::string(6, '\1'));
    const std::string noRows = writeFile(dir, "rows0.bin", header(false, 0, 3) + std::string(12, '\0'));
    const std::string negativeCols = writeFile(dir, "cols.bin", header(true, 2, -1));
    const struct {
        std::string path, failure;
    } cases[] = {
        {sixBytes, "bad matrix header " + sixBytes},
        {noRows, "bad matrix header " + noRows},
        {negativeCols, "bad matrix header " + negativeCols},
        {dir.file("absent.bin"), "cannot open " + dir.file("absent.bin")},
    };
    for (const auto& c : cases) {
        std::vector<float> values;
        const MatrixRead read = readMatrixFile(c.path, {}, values);
        EXPECT_EQ(read.outcome, MatrixRead::refused);
        EXPECT_EQ(read.failure, c.failure);
    }
}

TEST(MatrixFile, HalvesConvertExactly) {
    TempDir dir;
    std::string bytes = header(true, 1, 6);
    // In order: one, the smallest subnormal, both infinities, negative zero and the largest
    // subnormal. Subnormals count in steps of 2^-24, so 0x0001 is 1 x 2^-24 and 0x03FF is 1023 x
    // 2^-24.
    for (uint16_t h : {0x3C00, 0x0001, 0x7C00, 0xFC00, 0x8000, 0x03FF}) bytes.append(reinterpret_cast<const char*>(&h), 2);
    std::vector<float> values;
    ASSERT_TRUE(readMatrixFile(writeFile(dir, "h.bin", bytes), {}, values));
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], std::ldexp(1.0f, -24));
    EXPECT_EQ(values[2], std::numeric_limits<float>::infinity());
    EXPECT_EQ(values[3], -std::numeric_limits<float>::infinity());
    // Negative zero compares equal to 0.0f, so only the sign bit shows that the sign was kept.
    EXPECT_TRUE(std::signbit(values[4]) && values[4] == 0.0f);
    EXPECT_EQ(values[5], std::ldexp(1023.0f, -24));  // largest subnormal
    // A NaN equals nothing, itself included, so its bits are compared. The mantissa 0x201 moves up
    // 13 places to 0x402000, which with the exponent bits 0x7F800000 gives 0x7FC02000.
    uint32_t nanBits;
    const float nan = halfToFloat(0x7E01);
    std::memcpy(&nanBits, &nan, 4);
    EXPECT_EQ(nanBits, 0x7FC02000u);  // the payload moves up with the mantissa
}

TEST(MatrixFile, UntaggedRowsThatSpellTheTagReadAsTagged) {
    TempDir dir;
    int32_t tagRows;
    std::memcpy(&tagRows, "PF16", 4);
    // The one row count that collides with the tag on a little-endian machine; an untagged matrix
    // of that many rows cannot be told apart by its first four bytes.
    ASSERT_EQ(tagRows, 909198928);
    std::string bytes = header(false, tagRows, 1);  // rows "PF16", then 1 taken as the row count
    appendInt(bytes, 1);                            // the column count of the tagged reading
    // One half completes a tagged 1x1 matrix, so the size check passes under the tagged reading.
    bytes += std::string(2, '\0');
    std::vector<float> values;
    const MatrixRead read = readMatrixFile(writeFile(dir, "t.bin", bytes), {}, values);
    EXPECT_TRUE(read);
    EXPECT_EQ(read.rows, 1);
    EXPECT_EQ(read.cols, 1);
}

// Every file agrees with its header; none may cost the memory it claims.
TEST(MatrixFile, WhatAUseTakesIsJudgedFromTheHeaderBeforeAnythingIsRead) {
    TempDir dir;
    const std::string bound = std::to_string(kLargestMatrixBytes);
    // 8 + 2 x 268435455 x 4 is exactly 2 GiB, so the header and the size agree and neither can be
    // the ground for refusal.
    const std::string wide = sparseMatrix(dir, "wide.bin", false, 2, 268435455, 2 * kGiB);
    const std::string vectors = sparseMatrix(dir, "vectors.bin", false, 699050, 768, 8 + 699050ull * 768 * 4);
    // The file is about 1 GiB, yet its failure below names 2147481600 bytes: the bound applies to
    // the floats the halves widen to, not to the size on disk.
    const std::string halves = sparseMatrix(dir, "halves.bin", true, 699050, 768, 12 + 699050ull * 768 * 2);
    const std::string anyShape = sparseMatrix(dir, "any.bin", false, 349525, 768, 8 + 349525ull * 768 * 4);
    // The wanted shape is judged before the bound: the wide matrix breaks both and comes back as
    // otherShape with no failure text, leaving the wording to the caller. A zero in the shape
    // leaves that side open, so {0, 768} takes any number of rows and the bound decides.
    const struct {
        std::string path;
        MatrixShape shape;
        MatrixRead::Outcome outcome;
        std::string failure;
    } cases[] = {
        {wide, {128, 513}, MatrixRead::otherShape, ""},
        {vectors, {0, 768}, MatrixRead::refused,
         vectors + ": a 699050x768 matrix takes 2147481600 bytes as floats, over the " + bound +
             " bytes a voice matrix may take; not read"},
        {halves, {0, 768}, MatrixRead::refused,
         halves + ": a 699050x768 matrix takes 2147481600 bytes as floats, over the " + bound +
             " bytes a voice matrix may take; not read"},
        {anyShape, {}, MatrixRead::refused,
         anyShape + ": a 349525x768 matrix takes 1073740800 bytes as floats, over the " + bound +
             " bytes a voice matrix may take; not read"},
    };
    for (const auto& c : cases) {
        // A peak left by an earlier case would hide the growth of this one.
        resetPeakResident();
        const long before = peakResidentKb();
        std::vector<float> values;
        const MatrixRead read = readMatrixFile(c.path, c.shape, values);
        // The smallest of these matrices takes about 1 GiB as floats, so reading even one would go
        // far past 200 MiB.
        EXPECT_LT(peakResidentKb() - before, 200 * 1024) << "kB more at the peak for " << c.path;
        EXPECT_EQ(read.outcome, c.outcome) << c.path;
        EXPECT_EQ(read.failure, c.failure);
        // A refusal made from the header still reports the file as opened, and its size is known
        // for the message.
        EXPECT_TRUE(read.opened);
        EXPECT_EQ(shownWithSize(c.path, read), c.path + " (" + std::to_string(read.fileBytes) + " bytes)");
    }
}

// Through the engine, as a client's request names the file.
TEST(MatrixFile, AMelBasisTheVoiceCannotUseFailsItsBuildUnreadNamingItsSize) {
    TestRuntimeFolder runtime;
    TempDir dir;
    const std::string wide = sparseMatrix(dir, "wide.bin", false, 2, 268435455, 2 * kGiB);
    const std::string zeros = dir.file("zeros.bin");
    // Braces make this a temporary that creates the empty file and closes it at once; with
    // parentheses the line would declare a stream named zeros. truncate needs the file to exist.
    std::ofstream{zeros};
    ASSERT_EQ(truncate(zeros.c_str(), off_t(2 * kGiB)), 0);
    // A readable header of the wrong shape gives one refusal line with the dimensions. The
    // all-zero header claims 0x0, so the reader's own line comes first and the refusal has only
    // the size to name.
    const struct {
        std::string melBasis, lines;
    } cases[] = {
        {wide, "[RvcSharedPool] mel basis refused: " + wide + " (2147483648 bytes), a 2x268435455 matrix\n"
               "[AudioEngine] Persona ch0 build failed: mel_basis must be 128x513\n"},
        {zeros, "bad matrix header " + zeros + "\n[RvcSharedPool] mel basis refused: " + zeros +
                    " (2147483648 bytes)\n[AudioEngine] Persona ch0 build failed: mel_basis must be 128x513\n"},
    };
    for (const auto& c : cases) {
        const EngineVoiceBuild build = buildVoiceThroughEngine(testModel("gen.onnx"), c.melBasis);
        // The whole error text is compared, so an extra, missing or reordered line fails the test
        // too.
        EXPECT_EQ(build.err, c.lines + "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
        EXPECT_LT(build.peakRiseKb, 200 * 1024) << "kB more at the peak for " << c.melBasis;
    }
}

}  // namespace matrix_file_test
