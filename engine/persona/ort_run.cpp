/*
 * Runs a model on buffers the caller owns. OrtValues wraps each buffer as a tensor in the order of
 * the add calls, which must match the order of the input names; runModel then copies the output
 * into vectors, so the result outlives the runtime's own value. Failed runtime calls surface as
 * exceptions from ortCheck.
 */
#include "engine/persona/ort_run.h"

#include "engine/persona/ort_status.h"

OrtValues::~OrtValues() {
    for (OrtValue* value : values) api->ReleaseValue(value);
}

// The tensor points into `data`, so the buffer must stay alive and unmoved until the run is over.
// The length is the product of the dimensions: {1, 160, 10} gives 1600 floats, or 6400 bytes.
// Dimensions must not be negative, since the cast would turn them into huge counts.
void OrtValues::addFloat(const OrtMemoryInfo* memory, float* data, const int64_t* shape, size_t dims) {
    size_t count = 1;
    for (size_t i = 0; i < dims; ++i) count *= size_t(shape[i]);
    OrtValue* value = nullptr;
    ortCheck(api, api->CreateTensorWithDataAsOrtValue(memory, data, count * sizeof(float), shape, dims,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
    values.push_back(value);
}

void OrtValues::addInt64(const OrtMemoryInfo* memory, int64_t* data, const int64_t* shape, size_t dims) {
    size_t count = 1;
    for (size_t i = 0; i < dims; ++i) count *= size_t(shape[i]);
    OrtValue* value = nullptr;
    ortCheck(api, api->CreateTensorWithDataAsOrtValue(memory, data, count * sizeof(int64_t), shape, dims,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
    values.push_back(value);
}

OrtOutput runModel(const OrtApi* api, OrtSession* session, const char* const* inputNames, const OrtValues& inputs,
                   const char* outputName) {
    // Null on entry asks the runtime to allocate the output itself, which leaves this function to
    // release it on both paths.
    OrtValue* output = nullptr;
    ortCheck(api, api->Run(session, nullptr, inputNames, inputs.data(), inputs.size(), &outputName, 1, &output));
    OrtOutput result;
    try {
        OrtTensorTypeAndShapeInfo* info = nullptr;
        ortCheck(api, api->GetTensorTypeAndShape(output, &info));
        size_t dims = 0;
        // The status is held back until the shape info is released, since ortCheck may throw and
        // would leak it.
        OrtStatus* status = api->GetDimensionsCount(info, &dims);
        if (!status) {
            result.shape.resize(dims);
            status = api->GetDimensions(info, result.shape.data(), dims);
        }
        api->ReleaseTensorTypeAndShapeInfo(info);
        ortCheck(api, status);
        // An output without dimensions counts as empty here. One dimension below 1 brings the
        // count to 0 and later ones keep it there: {2, 0, 3} goes 2, 0, 0.
        size_t count = dims > 0 ? 1 : 0;
        for (int64_t d : result.shape) count = d < 1 ? 0 : count * size_t(d);
        float* data = nullptr;
        ortCheck(api, api->GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
        if (data && count > 0) result.data.assign(data, data + count);
    } catch (...) {
        api->ReleaseValue(output);
        throw;
    }
    api->ReleaseValue(output);
    return result;
}
