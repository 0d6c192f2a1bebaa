/*
 * Starts the engine program with different command lines and checks that each ends as a worker or
 * a refusal, without an engine coming up. A table drives the first test: every case runs as its
 * own child process, is waited for, and then has its exit code and output compared. The second
 * test sends one awkward path through the same route.
 */
#include <gtest/gtest.h>

#include "tests/support/engine_fixture.h"

namespace worker_dispatch_test {

namespace {

// An empty stdoutHas or stderrHas means that stream is not compared. Otherwise stdout must equal
// its text in full, while stderr only has to contain its text.
struct DispatchCase {
    std::vector<std::string> args;
    int exitCode;
    std::string stdoutHas;
    std::string stderrHas;
};

// Compared as a whole, so the newline in front and the order of the JSON keys both count.
const char* kMissingScan =
    "\n{\"detail\":\"the file could not be found\",\"plugins\":[],\"verdict\":\"unreadable\"}\n";
const char* kInexactScan =
    "\n{\"detail\":\"its path could not be read exactly from the command line\",\"plugins\":[],"
    "\"verdict\":\"unreadable\"}\n";
const char* kRefusal =
    "[vocari-engine] unrecognized argument: --bogus\n"
    "  Refusing to start an engine. Starting one would open the audio devices and take them\n"
    "  from whatever is using them. The harnesses are vocari-engine-tests.exe's.\n";

}  // namespace

TEST(WorkerDispatch, ServesRefusesOrFallsThroughByTheArgumentsGiven) {
    // A scan that cannot read its file still exits with 0 and reports through the verdict, while
    // refusals exit with 64. The plugin worker takes three values after its option, so "a", "b" is
    // one short. Arguments count from 1 after the program name, which makes a scan path argument
    // 2.
    const std::vector<DispatchCase> cases = {
        {{"--bogus"}, 64, "", kRefusal},
        {{"--scan-plugin", "/no/such.vst3"}, 0, kMissingScan, ""},
        {{"unrelated", "--scan-plugin", "/no/such.vst3", "tail"}, 0, kMissingScan, ""},
        // Scan wins over a run-segment standing before it.
        {{"--run-segment", "a", "b", "--scan-plugin", "/no/such.vst3"}, 0, kMissingScan, ""},
        // Without its path the scan option is not taken; main refuses it.
        {{"--scan-plugin"}, 64, "", "unrecognized argument: --scan-plugin"},
        {{"--run-plugin", "a", "b"}, 64, "",
         "[vocari-engine] --run-plugin was not served: wrong argument count or unknown worker. Refusing to start an "
         "engine.\n"},
        {{"--run-anything", "a", "b"}, 64, "", "--run-anything was not served"},
        // Set-up failures of the hosting modes: no mapping of that name exists.
        {{"--run-plugin", "ref", "VocariPlugShm_1_0", "VocariPlugEvt_1_1"}, 2, "", ""},
        {{"--run-segment", "VocariPlugShm_1_0", "VocariPlugEvt_1_1"}, 1, "", ""},
        // Bytes that are not UTF-8 cannot name a file exactly.
        {{"--scan-plugin", "/tmp/\xff.vst3"}, 0, kInexactScan,
         "[vocari-engine] argument 2 is not valid Unicode (it holds an unpaired surrogate), so it cannot name a file "
         "exactly\n"},
        {{"--run-segment", "\xfe", "evt"}, 64, "", "argument 2 is not valid Unicode"},
    };
    EngineFixture engine;
    for (const DispatchCase& c : cases) {
        auto child = engine.start(c.args);
        ASSERT_TRUE(child->wait());
        // Adds the second argument when there is one, to tell apart cases that share their first.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(child->exitCode(), c.exitCode);
        if (!c.stdoutHas.empty()) {
            EXPECT_EQ(child->out(), c.stdoutHas);
        }
        if (!c.stderrHas.empty()) {
            EXPECT_NE(child->err().find(c.stderrHas), std::string::npos) << child->err();
        }
        // No refusal or worker path ever starts the engine.
        EXPECT_EQ(child->out().find("starting"), std::string::npos);
    }
}

TEST(WorkerDispatch, ArgumentsWithSpacesQuotesAndBackslashesReachTheWorkerExactly) {
    EngineFixture engine;
    // Nothing creates this file, so "could not be found" is the right answer. An inexact path
    // would bring a different detail and a line on stderr.
    const std::string odd = engine.home.file("a dir/with \"quote\" and \\back\\\\slash\\.vst3");
    auto child = engine.start({"--scan-plugin", odd});
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_NE(child->out().find("the file could not be found"), std::string::npos);
    EXPECT_EQ(child->err(), "");
}

}  // namespace worker_dispatch_test
