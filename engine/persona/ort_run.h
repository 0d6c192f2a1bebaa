#pragma once
// The one pattern of every model run: the caller's buffers wrapped as input
// tensors without copying, one named output copied out, every value released
// even when the run fails.
#include <cstdint>
#include <vector>

#include "onnxruntime_c_api.h"

class OrtValues {
public:
    explicit OrtValues(const OrtApi* api) : api(api) {}
    ~OrtValues();
    OrtValues(const OrtValues&) = delete;
    OrtValues& operator=(const OrtValues&) = delete;
    void addFloat(const OrtMemoryInfo* memory, float* data, const int64_t* shape, size_t dims);
    void addInt64(const OrtMemoryInfo* memory, int64_t* data, const int64_t* shape, size_t dims);
    const OrtValue* const* data() const { return values.data(); }
    size_t size() const { return values.size(); }

private:
    const OrtApi* api;
    std::vector<OrtValue*> values;
};

struct OrtOutput {
    std::vector<int64_t> shape;
    std::vector<float> data;  // every element in order; empty when a dimension is below 1
};

// Runs `session` on the inputs (named in order) and copies out the one float output.
OrtOutput runModel(const OrtApi* api, OrtSession* session, const char* const* inputNames, const OrtValues& inputs,
                   const char* outputName);
