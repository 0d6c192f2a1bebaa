// The console lines a support engineer reads when a routed microphone is
// pulled out of a running engine: what the server's poll makes of the
// device thread's published logs.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/server/engine_server.h"
#include "platform/sim/machine_control.h"
#include "tests/core/engine_streams_fixture.h"

namespace stream_event_lines_test {

namespace {

struct PrintedLine {
    bool toErr;
    std::string text;
};

// rfind with position 0 can match only at the very start of the text, so this is a prefix test.
// Whatever follows the prefix, such as an error code, doesn't affect the count.
size_t countWith(const std::vector<PrintedLine>& lines, const std::string& start) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const PrintedLine& l) { return l.text.rfind(start, 0) == 0; }));
}

// Returns the position of the first line with this prefix, or lines.size() when there is none. A
// missing line therefore compares as later than every printed one, and the result needs a bounds
// check before it is used as an index.
size_t indexOf(const std::vector<PrintedLine>& lines, const std::string& start) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text.rfind(start, 0) == 0) return i;
    return lines.size();
}

TEST_F(EngineStreams, UnpluggingARoutedMicPrintsItsCloseFailureAndHealOnceInOrder) {
    std::atomic<uint64_t> now{0};
    devices().clockMs = [&] { return now.load(); };  // no retry while the test looks
    // Declared after now, so it is destroyed before now. The clock lambda holds now by reference
    // and must not be called once now is gone.
    StopsEngineFirst stop{engine};
    EngineServer server(9001, "", "", engine.get());
    std::vector<PrintedLine> printed;
    server.diagnosticOutput.sink = [&](bool toErr, const std::string& line) { printed.push_back({toErr, line}); };

    engine->start(false);
    engine->setOutputDevice(0, kSpeaker);
    engine->setRoute(1, 0, true);
    bindMic(1, kOldMic);
    ASSERT_TRUE(waitFor([&] { return inputActive(1) && engine->handOver.streams.outputs[0].active.load(); }));
    // The opening line has to be printed before the list is cleared. If it were still pending, a
    // later poll would add it to the lines counted after the unplug.
    ASSERT_TRUE(waitFor([&] {
        server.pollStreamEvents(true);
        return countWith(printed, "[AudioEngine] capture ch1 [WASAPI Shared]") == 1;
    }));
    printed.clear();

    ASSERT_EQ(setEndpointState(kOldMic, DEVICE_STATE_UNPLUGGED), "");
    const std::string healFailed =
        "[AudioEngine] capture ch1 reopen failed - retrying every second until it opens or another device is picked";
    // This is the last of the four expected lines, so once it is there the other three can be
    // counted and compared without another wait.
    ASSERT_TRUE(waitFor([&] {
        server.pollStreamEvents(true);
        return countWith(printed, healFailed) > 0;
    }));
    // Extra polls give a line that is reported twice the chance to show up, in which case its
    // count below would be 2.
    for (int i = 0; i < 5; ++i) server.pollStreamEvents(true);

    const std::string closed = "[AudioEngine] capture ch1 closed";
    const std::string failure = "[AudioEngine] openCapture ch1: ";
    const std::string healStarted = "[AudioEngine] capture ch1 was device-invalidated - reopening";
    for (const std::string& line : {closed, failure, healStarted, healFailed})
        EXPECT_EQ(countWith(printed, line), 1u) << line;
    EXPECT_LT(indexOf(printed, closed), indexOf(printed, failure));
    EXPECT_LT(indexOf(printed, failure), indexOf(printed, healStarted));
    // Stricter than the two comparisons above: the failed heal must directly follow its start,
    // with no other line in between.
    EXPECT_EQ(indexOf(printed, healStarted) + 1, indexOf(printed, healFailed));
    const size_t failed = indexOf(printed, failure);
    // The checks above let the test continue when they fail. This one ends it, because without a
    // match failed equals printed.size() and the next line would read past the end.
    ASSERT_LT(failed, printed.size());
    EXPECT_TRUE(printed[failed].toErr) << "a failed open is a failure";
    EXPECT_FALSE(printed[indexOf(printed, closed)].toErr);
}

}  // namespace

}  // namespace stream_event_lines_test
