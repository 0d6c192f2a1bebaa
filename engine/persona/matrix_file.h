#pragma once
// The one reader of the voices' matrix files (mel basis, retrieval vectors, IVF
// centroids and assignments): rows and cols, then the values row by row, as
// 32-bit floats or, behind a "PF16" tag, as half floats.
#include <cstdint>
#include <string>
#include <vector>

// The most memory a matrix's values may take once read as floats. A voice's
// retrieval vectors run to a few hundred MB; a header that claims more is
// refused before any memory is reserved, so a mistaken or hostile file costs
// neither memory nor time.
inline constexpr uint64_t kLargestMatrixBytes = uint64_t(512) << 20;

// The rows and cols one use of a matrix file takes (0 takes any), judged from
// the header before any memory is reserved.
struct MatrixShape {
    int32_t rows = 0;
    int32_t cols = 0;
};

// How a read of a matrix file ended.
struct MatrixRead {
    enum Outcome { read, refused, otherShape, stopped };
    Outcome outcome = refused;
    // The reader's own line when the file is refused or the read stopped
    // (the path as a console line repeats it); empty for another shape.
    std::string failure;
    bool opened = false;
    uint64_t fileBytes = 0;  // once opened
    int32_t rows = 0;        // from a header that agrees with the file's size
    int32_t cols = 0;

    explicit operator bool() const { return outcome == read; }
};

// Reads the matrix at `path` into `values` when its header agrees with its
// size, with `shape` and with kLargestMatrixBytes. Values are read in chunks
// that stop once the voice build worker is told to stop, into memory that is
// not zeroed first; on any other outcome `values` is not to be used.
MatrixRead readMatrixFile(const std::string& path, const MatrixShape& shape, std::vector<float>& values);
// The file as a caller's line names it: the path as a console line repeats
// it and, once it was opened, its size ("/v/mel_basis.bin (2147483648 bytes)").
std::string shownWithSize(const std::string& path, const MatrixRead& read);
// A binary16 value as the float it stands for, exactly.
float halfToFloat(uint16_t half);
