// Diagnostics lines on the console: names a driver gives reach them, so each
// line stays one line of UTF-8 whatever bytes the names hold.
#include "engine/diagnostics/diagnostic_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/stream_events.h"
#include "tests/diagnostics/event_records.h"

namespace diagnostic_output_test {

namespace {

// What one call printed, kept apart by stream so that a line on the wrong one shows.
struct Console {
    std::string out;
    std::string err;
};

// Captures both streams around a single call; print must not start a capture of its own.
template <class Print>
Console printed(Print&& print) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print();
    Console console;
    console.err = testing::internal::GetCapturedStderr();
    console.out = testing::internal::GetCapturedStdout();
    return console;
}

TEST(DiagnosticOutput, ADriversChannelNameCannotBreakOrForgeALine) {
    auto store = std::make_unique<EngineEventStore>();
    auto table = std::make_unique<CounterTable>();
    auto log = std::make_unique<AsioHostLog>();
    // Zeroes what the test does not set, including the last byte of the name, which strncpy below
    // leaves untouched.
    std::memset(static_cast<void*>(log.get()), 0, sizeof *log);
    log->log.records[log->log.count++] = eventRecord(55, {1}, "", "", 0, 0, 8);
    log->channelTableSequence = 8;
    log->channelTableCount = 1;
    // The name tries a line break with a forged tag after it, then \xC3, which opens a two-byte
    // character that "(" cannot complete.
    std::strncpy(log->channels[0].name, "In\n[AudioEngine] up \xC3(", sizeof log->channels[0].name - 1);
    log->channels[0].sampleType = 18;
    log->channels[0].isInput = 1;
    publishSnapshot(store->asioLog, *log);

    const Console console = printed([&] { pollStreamEvents(*store, *table, true, DiagnosticOutput{}); });
    EXPECT_EQ(console.out, "[AsioEngine] ch0 [in] \"In\\n[AudioEngine] up \\xC3(\" sampleType=18\n");
    EXPECT_EQ(console.err, "");
}

// Whole UTF-8 characters pass unchanged, while control characters and broken sequences are spelled
// out. \xE2\x82 lacks its third byte, so both of its bytes are escaped.
TEST(DiagnosticOutput, EveryLineIsEscapedOnItsOwnStream) {
    const DiagnosticOutput output;
    const Console console = printed([&] {
        output.out("out \x1B[2J caf\xC3\xA9");
        output.err("err \r\xFF");
        output.outLines({"first \xE2\x82", "second\tline"});
    });
    EXPECT_EQ(console.out, "out \\x1B[2J caf\xC3\xA9\nfirst \\xE2\\x82\nsecond\\tline\n");
    EXPECT_EQ(console.err, "err \\r\\xFF\n");

    std::vector<std::pair<bool, std::string>> sunk;
    // With a sink set, outLines makes one call for the whole group, joined by line breaks. The
    // empty line is kept and no break follows the last.
    const DiagnosticOutput sink{[&](bool toErr, const std::string& text) { sunk.emplace_back(toErr, text); }};
    sink.outLines({"a", "", "b"});
    EXPECT_EQ(sunk, (std::vector<std::pair<bool, std::string>>{{false, "a\n\nb"}}));
}

}  // namespace

}  // namespace diagnostic_output_test
