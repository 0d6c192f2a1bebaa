// Retrieval indexes: loading with and without lists, where assignments land,
// and the weighted nearest-neighbour search both ways.
#include "engine/persona/rvc_retrieval_index.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>

#include "engine/persona/matrix_file.h"
#include "tests/persona/reads_stopped_by.h"
#include "tests/support/output_capture.h"
#include "tests/support/peak_resident.h"
#include "tests/support/temp_dir.h"

namespace rvc_retrieval_index_test {

namespace {

constexpr int kDims = RvcRetrievalIndex::kDims;

// The header is written as given and never compared with the number of values, so a test can write
// a header alone, or one that disagrees with its data.
std::string writeMatrix(const TempDir& dir, const std::string& name, int32_t rows, int32_t cols,
                        const std::vector<float>& values) {
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&rows), 4);
    out.write(reinterpret_cast<const char*>(&cols), 4);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
    return path;
}

// Vector i is i in every dimension.
std::vector<float> rampVectors(int count) {
    // Because a row repeats one number, a search result can be read from any single dimension, and
    // the squared distance between rows i and j is 768 * (i - j)^2.
    std::vector<float> v(size_t(count) * kDims);
    for (int i = 0; i < count; ++i) std::fill_n(&v[size_t(i) * kDims], kDims, float(i));
    return v;
}

}  // namespace

TEST(RvcRetrievalIndex, AssignmentsRoundHalfUpAndStrayOnesJoinNoList) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The values fit adding a half and then cutting toward zero: 2.5 becomes 3, and -0.6 becomes
    // -0.1 and so 0, while -1.6 becomes -1.1 and so -1. 3.5 gives 4, one past the last of four
    // lists. NaN and 1e30 fit no int32_t, so they have to be caught before any conversion.
    const struct {
        float assignment;
        int32_t list;
    } cases[] = {{2.49f, 2}, {2.5f, 3}, {-0.4f, 0}, {-0.6f, 0}, {-1.6f, -1}, {3.5f, -1}, {nan, -1}, {1e30f, -1}, {-1e30f, -1}};
    for (const auto& c : cases) EXPECT_EQ(assignedList(c.assignment, 4), c.list) << c.assignment;
}

TEST(RvcRetrievalIndex, LoadFallsBackStepByStep) {
    TempDir dir;
    const std::string vectors = writeMatrix(dir, "v.bin", 10, kDims, rampVectors(10));
    const std::string narrow = writeMatrix(dir, "n.bin", 10, 512, std::vector<float>(10 * 512));
    const std::string centroids = writeMatrix(dir, "c.bin", 2, kDims, rampVectors(2));
    // The last row's -3 belongs to no list, so row 9 must be missing from the lists checked at the
    // end.
    const std::string assign = writeMatrix(dir, "a.bin", 10, 1, {0, 0, 0, 0, 0, 1, 1, 1, 1, -3});
    const std::string shortAssign = writeMatrix(dir, "s.bin", 9, 1, std::vector<float>(9));
    OutputCapture capture;
    // An empty path means no index was asked for: the result is null, and the error text checked
    // below holds no line for it.
    EXPECT_EQ(RvcRetrievalIndex::load("", centroids, assign), nullptr);
    EXPECT_EQ(RvcRetrievalIndex::load(narrow, "", ""), nullptr);
    // The size is the 8-byte header plus 10 * 512 * 4 bytes of floats. The file is sound in itself
    // and is refused for its width.
    EXPECT_EQ(capture.err(), "[RvcSession] retrieval index unavailable: " + narrow + " (20488 bytes) — Character disabled for this voice\n");
    auto brute = RvcRetrievalIndex::load(vectors, "", "");
    ASSERT_NE(brute, nullptr);
    EXPECT_FALSE(brute->ivfReady);
    EXPECT_EQ(brute->vectorCount, 10);
    // Nine assignments cannot cover ten vectors, so the lists are given up but the vectors stay
    // usable by brute force. An absent centroid file ends the same way.
    EXPECT_FALSE(RvcRetrievalIndex::load(vectors, centroids, shortAssign)->ivfReady);
    EXPECT_FALSE(RvcRetrievalIndex::load(vectors, dir.file("absent.bin"), assign)->ivfReady);
    auto ivf = RvcRetrievalIndex::load(vectors, centroids, assign);
    ASSERT_TRUE(ivf->ivfReady);
    EXPECT_EQ(ivf->lists, (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3, 4}, {5, 6, 7, 8}}));
}

TEST(RvcRetrievalIndex, APathThatIsNoFileIsRepeatedOnOneBoundedLine) {
    const std::string forged = "/nowhere/x\n[AudioEngine] FATAL: forged";
    // With the slash in front the path has 20971520 + 1 bytes, the number the cut notice must
    // give. What is shown before the notice is the first 200 characters.
    const std::string huge = "/" + std::string(20u << 20, 'a');
    const struct {
        std::string path, shown;
    } cases[] = {
        {forged, "/nowhere/x\\n[AudioEngine] FATAL: forged"},
        {huge, "/" + std::string(199, 'a') + "...[cut, 20971521 bytes]"},
    };
    for (const auto& c : cases) {
        OutputCapture capture;
        EXPECT_EQ(RvcRetrievalIndex::load(c.path, "", ""), nullptr);
        // A path that cannot be opened has no size to report, so the line names the path alone.
        EXPECT_EQ(capture.err(), "cannot open " + c.shown + "\n[RvcSession] retrieval index unavailable: " + c.shown +
                                     " \u2014 Character disabled for this voice\n");
    }
}

// Each refusal says why in the reader's own words, then names the file's size.
TEST(RvcRetrievalIndex, RefusedVectorsAreNamedWithTheirSize) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::string& bytes) {
        const std::string path = dir.file(name);
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before truncate or load looks at it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    };
    const int32_t twoByThree[2] = {2, 3};
    const std::string dims(reinterpret_cast<const char*>(twoByThree), 8);
    // After the 8-byte header come 20 bytes, which are 5 floats where 2x3 needs 6. The next file
    // errs the other way: behind its PF16 mark and header, 14 bytes are 7 halfs.
    const std::string shortFloats = write("floats.bin", dims + std::string(20, '\0'));
    const std::string longHalves = write("halves.bin", "PF16" + dims + std::string(14, '\0'));
    const std::string sixBytes = write("six.bin", std::string(6, '\1'));
    const std::string zeros = write("zeros.bin", "");
    // Growing the empty file to 2 GiB fills it with zero bytes, so its header reads as 0x0. The
    // refusal must come from that header, and the size in the message must not overflow 32 signed
    // bits.
    ASSERT_EQ(truncate(zeros.c_str(), off_t(2) << 30), 0);
    const struct {
        std::string path, readerLine, size;
    } cases[] = {
        {shortFloats, "corrupt matrix " + shortFloats + ": header claims 2x3 (6 floats) but the file holds 5\n", "28"},
        {longHalves, "corrupt matrix " + longHalves + ": header claims 2x3 (6 halfs) but the file holds 7\n", "26"},
        {sixBytes, "bad matrix header " + sixBytes + "\n", "6"},
        {zeros, "bad matrix header " + zeros + "\n", "2147483648"},
    };
    for (const auto& c : cases) {
        OutputCapture capture;
        EXPECT_EQ(RvcRetrievalIndex::load(c.path, "", ""), nullptr);
        EXPECT_EQ(capture.err(), c.readerLine + "[RvcSession] retrieval index unavailable: " + c.path + " (" + c.size +
                                     " bytes) \u2014 Character disabled for this voice\n");
    }
}

// A load the voice build worker's stop cuts short says nothing of the files:
// no index, and no line on either stream. The same files load whole once
// reads go on.
TEST(RvcRetrievalIndex, ALoadStoppedWithTheBuildWorkerIsNoUnusableIndex) {
    TempDir dir;
    const std::string vectors = writeMatrix(dir, "v.bin", 10, kDims, rampVectors(10));
    const std::string centroids = writeMatrix(dir, "c.bin", 2, kDims, rampVectors(2));
    const std::string assign = writeMatrix(dir, "a.bin", 10, 1, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1});
    // The flag is false from the start, so reads are stopped before the first one. It is declared
    // outside the inner block and so outlives the guard that refers to it.
    const std::atomic<bool> running{false};
    OutputCapture capture;
    {
        ReadsStoppedBy stopping(running);
        EXPECT_EQ(RvcRetrievalIndex::load(vectors, centroids, assign), nullptr);
    }
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(capture.out(), "");
    // The guard's scope has ended, so reads work again. A full index here shows that the stopped
    // attempt left nothing behind that spoils a later load.
    const auto whole = RvcRetrievalIndex::load(vectors, centroids, assign);
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->ivfReady);
}

// Files that agree with their headers, 1 and 2 GiB of vectors 768 wide.
TEST(RvcRetrievalIndex, VectorsPastTheBoundAreRefusedBeforeAnyIsRead) {
    TempDir dir;
    const struct {
        int32_t rows;
        std::string floatBytes;
    } cases[] = {{349525, "1073740800"}, {699050, "2147481600"}};
    for (const auto& c : cases) {
        const std::string path = writeMatrix(dir, "v" + std::to_string(c.rows) + ".bin", c.rows, kDims, {});
        const uint64_t fileBytes = 8 + uint64_t(c.rows) * kDims * 4;
        // Only the header was written; truncate extends the file with zeros to the length that
        // header claims. The size therefore agrees, and the bound is the one thing left to refuse
        // it for.
        ASSERT_EQ(truncate(path.c_str(), off_t(fileBytes)), 0);
        // The peak is reset for each case, so memory used by an earlier one cannot hide growth in
        // this one. Reading even the smaller file whole would add about 1 GiB, far over the 200
        // MiB allowed.
        resetPeakResident();
        const long before = peakResidentKb();
        OutputCapture capture;
        EXPECT_EQ(RvcRetrievalIndex::load(path, "", ""), nullptr);
        EXPECT_LT(peakResidentKb() - before, 200 * 1024) << "kB more at the peak for " << c.rows << " rows";
        EXPECT_EQ(capture.err(), path + ": a " + std::to_string(c.rows) + "x768 matrix takes " + c.floatBytes +
                                     " bytes as floats, over the " + std::to_string(kLargestMatrixBytes) +
                                     " bytes a voice matrix may take; not read\n[RvcSession] retrieval index unavailable: " +
                                     path + " (" + std::to_string(fileBytes) + " bytes) \u2014 Character disabled for this voice\n");
    }
}

TEST(RvcRetrievalIndex, SearchWeighsTheNearestByInverseDistance) {
    TempDir dir;
    const std::string vectors = writeMatrix(dir, "v.bin", 20, kDims, rampVectors(20));
    auto index = RvcRetrievalIndex::load(vectors, "", "");
    std::vector<float> query(kDims, 3.0f), out(kDims);
    index->search(query.data(), out.data(), 8);
    EXPECT_NEAR(out[0], 3.0f, 1e-4f);  // an exact hit dominates
    // Between two rows: the two equally near rows weigh alike, farther ones less.
    std::fill(query.begin(), query.end(), 10.5f);
    index->search(query.data(), out.data(), 8);
    // Rows 10 and 11 are equally far from 10.5, as are 9 and 12, so each pair averages to 10.5.
    // Reading the last dimension shows that the whole vector is filled.
    EXPECT_NEAR(out[kDims - 1], 10.5f, 1e-3f);
    // With lists, only the probed lists are searched: rows 10..19 sit in list 1.
    std::vector<float> c(2 * kDims);
    std::fill_n(c.begin(), kDims, 0.0f);
    // The query of 12 is 12 away from centroid 0 and 88 from centroid 100, so list 0 is probed
    // first although the exact match, row 12, was put in list 1.
    std::fill_n(c.begin() + kDims, kDims, 100.0f);
    std::vector<float> a(20);
    for (int i = 10; i < 20; ++i) a[size_t(i)] = 1.0f;
    auto ivf = RvcRetrievalIndex::load(vectors, writeMatrix(dir, "c2.bin", 2, kDims, c), writeMatrix(dir, "a.bin", 20, 1, a));
    ASSERT_TRUE(ivf->ivfReady);
    std::fill(query.begin(), query.end(), 12.0f);
    ivf->search(query.data(), out.data(), 1);  // nearest centroid is list 0: rows 0..9 only
    // List 0 holds nothing above 9, and a weighted mean cannot exceed its largest member, so a
    // result below 9.5 proves that list 1 was left out.
    EXPECT_LT(out[0], 9.5f);
    ivf->search(query.data(), out.data(), 64);  // more probes than lists: every list
    EXPECT_NEAR(out[0], 12.0f, 1e-3f);
}

TEST(RvcRetrievalIndex, FewerRowsThanNeighboursStillAverageTheRealOnes) {
    TempDir dir;
    auto index = RvcRetrievalIndex::load(writeMatrix(dir, "v.bin", 2, kDims, rampVectors(2)), "", "");
    std::vector<float> query(kDims, 0.25f), out(kDims);
    // The weights stand 9 to 1, so the mean is (9 * 0 + 1 * 1) / 10. Neighbour places that no row
    // fills must add neither weight nor value, or the result would drift from this.
    index->search(query.data(), out.data(), 8);
    // Weights 1/(768*0.0625) and 1/(768*0.5625): mean 0.1.
    EXPECT_NEAR(out[0], 0.1f, 1e-4f);
}

}  // namespace rvc_retrieval_index_test
