// A failure of the real runtime: what it names at the end of its long text
// (the node, the shapes) reaches the failure whole and escaped.
#include "engine/persona/ort_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/console_line.h"
#include "engine/persona/ort_run.h"
#include "engine/persona/rvc_shared_pool.h"
#include "tests/persona/ai_test_runtime.h"

namespace ort_status_test {

TEST(OrtStatus, TheRuntimesTextReachesTheFailureWholeAndEscaped) {
    TestRuntimeFolder runtime;
    // This encoder refuses input that is not whole 8 ms steps, in a node deep
    // inside the graph; the runtime gives the shapes last, then a line end.
    const auto pool = makeRvcSharedPool({testModel("content_whole_steps.onnx"), testModel("mel_basis.bin"), false});
    std::vector<float> input(1000, 0.0f);
    const int64_t shape[3] = {1, 1, 1000};
    OrtValues inputs(pool->api);
    inputs.addFloat(pool->memoryInfo, input.data(), shape, 3);
    const char* names[] = {"source"};
    std::string failure;
    try {
        runModel(pool->api, pool->contentSession, names, inputs, "embed");
    } catch (const OrtFailure& e) {
        failure = e.what();
    }
    EXPECT_GT(failure.size(), kEchoLimit);
    EXPECT_EQ(failure.rfind("Non-zero status code returned while running Reshape node.", 0), 0u) << failure;
    const std::string end = "Input shape:{1,1,1000}, requested shape:{1,-1,128}\\n";
    ASSERT_GE(failure.size(), end.size()) << failure;
    EXPECT_EQ(failure.substr(failure.size() - end.size()), end) << failure;
    EXPECT_LE(failure.size(), kRuntimeTextLimit + 2);
}

}  // namespace ort_status_test
