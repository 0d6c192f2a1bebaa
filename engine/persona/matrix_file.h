#pragma once
// The one reader of the voices' matrix files (mel basis, retrieval vectors, IVF
// centroids and assignments): rows and cols, then the values row by row, as
// 32-bit floats or, behind a "PF16" tag, as half floats.
#include <cstdint>
#include <string>
#include <vector>

// False when the file is missing or its header and size disagree, which is
// judged before the values are read; `failure` then says why (the path as a
// console line repeats it, and the file's size) and the outputs are not to be used.
bool readMatrixFile(const std::string& path, std::vector<float>& values, int32_t& rows, int32_t& cols,
                    std::string& failure);
// The same, with the failure as a line on standard error.
bool readMatrixFile(const std::string& path, std::vector<float>& values, int32_t& rows, int32_t& cols);
// A binary16 value as the float it stands for, exactly.
float halfToFloat(uint16_t half);
