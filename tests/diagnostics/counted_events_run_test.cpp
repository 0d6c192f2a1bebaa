// Events made to happen on the simulated machine while an engine runs on the
// manual clock, a microphone and a tone playing: each shows as a number in
// the minute report where the steady window before showed "-" or 0, moves its
// levels member, and reaches the drop watch as the kind and cause it is. The mix
// thread counts them all without allocating.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bus_protocol.h"
#include "engine/base/alloc_audit.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/machine_sleep.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/core/test_node.h"
#include "tests/diagnostics/counted_run.h"
#include "tests/support/impulse_timing.h"
#include "tests/support/output_capture.h"

namespace counted_events_run_test {

namespace {

using namespace counted_run;

constexpr uint32_t kErrorGenFailure = 31;
// The default machine's headset microphone.
const std::string kHeadsetMic = "{0.0.1.00000000}.{c41e9b07-2d8a-4f63-b5c9-6e0a1f7d2b85}";

class CountedEventsRun : public EngineSimTest {
protected:
    void TearDown() override {
        clearMachineSleep();
        clearFailures();
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }
};

struct CountedEvent {
    const char* what;
    std::function<void(CountedRun&)> happen;
    const char* reportLine;  // the head of the line that shows it
    const char* reportKey;   // its key, a number after the event
    bool aboveZero;          // the number is above 0 (else: a number where the window before had "-")
    const char* levelsKey;   // the levels member that moves, or nullptr
    const char* dropSite;    // the site the drop watch names, or nullptr
    const char* dropCause;   // the cause it gives the site; "" for none
    std::function<void(CountedRun&)> prepare = nullptr;  // before the steady window
};

// A node whose latency outgrew its delay line: its bypass's dry path is cut short.
struct ShortDelayNode : TestNode {
    explicit ShortDelayNode(uint32_t id) : TestNode(id) {
        dryRing.assign(2 * 240, 0.0f);
        alignedDry.assign(2 * size_t(kDefaultMaxBlockFrames), 0.0f);
    }
    int latencySamples(int) const override { return 480; }
};

// Puts the node last on the tone's channel as a rack edit does, into the room
// the live rack keeps for edits.
void addShortDelayNode(CountedRun& r) {
    AudioEngine& engine = *r.engine;
    {
        std::lock_guard<std::mutex> lock(engine.control.engineMutex);
        ASSERT_GT(engine.control.rackCapacity[kSource], engine.shadowRack(int32_t(kSource)).size());
        engine.control.commands.emplace_back(EngineCommand::AddNode{kSource, 1, DspNodePtr(new ShortDelayNode(7))});
    }
    r.run(10);
}

// The drop watch's entries for `site` in its console lines ("zero_fill ch1->strip7 x3 (settling: wake)"):
// a line's entries end at a comma, and its counted ones at the "; held back:" that may follow them.
std::vector<std::string> dropEntries(const std::string& out, const std::string& site) {
    std::vector<std::string> found;
    for (size_t at = out.find(site + " x"); at != std::string::npos; at = out.find(site + " x", at + 1))
        found.push_back(out.substr(at, out.find_first_of(",;\n", at) - at));
    return found;
}

bool hasCause(const std::string& entry, const std::string& cause) {
    if (cause.empty()) return entry.find("(settling") == std::string::npos;
    return entry.ends_with("(settling: " + cause + ")");
}

// Runs one row on a fresh engine: a steady window, then the event and the
// passes that follow it, judged by what the report, the levels message and
// the drop watch showed before and after.
void countEvent(const CountedEvent& e) {
    SCOPED_TRACE(e.what);
    // The reports and the drop watch's lines, judged once the console is back.
    std::string before, after, levelsBefore, levelsAfter, dropLines;
    AllocAuditTarget audit;
    {
        OutputCapture capture;
        CountedRun run;
        ASSERT_TRUE(run.begin());
        if (e.prepare) {
            ASSERT_NO_FATAL_FAILURE(e.prepare(run));
        }
        ASSERT_NO_FATAL_FAILURE(run.run(200));
        run.report();  // the window before starts once the streams run steadily: nothing lost in it
        ASSERT_NO_FATAL_FAILURE(run.run(100));
        before = run.report();
        levelsBefore = run.levels();
        const size_t linesBefore = capture.out().size();
        run.engine->mix.passAudit = &audit;
        ASSERT_NO_FATAL_FAILURE(e.happen(run));
        ASSERT_NO_FATAL_FAILURE(run.run(150));  // the drop watch reports at most once a second
        run.engine->mix.passAudit = nullptr;
        after = run.report();
        levelsAfter = run.levels();
        dropLines = capture.out().substr(linesBefore);
    }
    EXPECT_EQ(audit.events.load(), 0u) << "the mix thread allocated while it counted";

    const std::string shownBefore = valueOf(lineOf(before, e.reportLine), e.reportKey);
    if (e.aboveZero) {
        EXPECT_TRUE(!isNumber(shownBefore) || std::strtod(shownBefore.c_str(), nullptr) == 0.0) << before;
    } else {
        EXPECT_EQ(shownBefore, "-") << before;
    }
    const std::string line = lineOf(after, e.reportLine);
    const std::string shown = valueOf(line, e.reportKey);
    EXPECT_TRUE(isNumber(shown)) << line << "\n" << after;
    if (e.aboveZero) {
        EXPECT_GT(std::strtod(shown.c_str(), nullptr), 0.0) << line;
    }
    if (e.levelsKey) {
        const std::string was = valueOf(levelsBefore, e.levelsKey);
        ASSERT_TRUE(isNumber(was)) << levelsBefore;
        EXPECT_GT(std::strtoll(valueOf(levelsAfter, e.levelsKey).c_str(), nullptr, 10),
                  std::strtoll(was.c_str(), nullptr, 10))
            << levelsAfter;
    }
    if (e.dropSite) {
        const std::vector<std::string> entries = dropEntries(dropLines, e.dropSite);
        ASSERT_FALSE(entries.empty()) << dropLines;
        bool caused = false;
        for (const std::string& entry : entries) caused = caused || hasCause(entry, e.dropCause);
        EXPECT_TRUE(caused) << "cause \"" << e.dropCause << "\" in\n" << dropLines;
    }
}

TEST_F(CountedEventsRun, EachEventIsCountedWhereAUserSeesIt) {
    ManualClock clock;
    // The source's audio stops reaching its channel for a tenth of a second.
    const auto refuseReads = [](CountedRun& r) {
        injectRequestError(READ_LANE, kErrorGenFailure);
        r.run(10);
        injectRequestError(READ_LANE, 0);
    };
    // The speakers refuse the buffers of three passes.
    const auto refuseBuffers = [](CountedRun& r) {
        FailureSpec failure;
        failure.call = "IAudioRenderClient::GetBuffer";
        failure.endpoint = impulse_timing::kSpeakers;
        failure.count = 3;
        ASSERT_EQ(injectFailure(failure), "");
        r.run(5);
    };
    // The speakers are unplugged under the engine and plugged back in: the
    // device thread closes them and opens them again.
    const auto unplugSpeakers = [](CountedRun& r) {
        const auto& speakers = r.engine->handOver.streams.outputs[kSpeakersStrip];
        ASSERT_EQ(setEndpointState(impulse_timing::kSpeakers, DEVICE_STATE_UNPLUGGED), "");
        ASSERT_TRUE(EngineSimTest::tickUntil([&] {
            r.levelTick();
            return !speakers.active.load();
        }));
        r.run(5);
        ASSERT_EQ(setEndpointState(impulse_timing::kSpeakers, DEVICE_STATE_ACTIVE), "");
        ASSERT_TRUE(EngineSimTest::adoptStreams(*r.engine, {}, {kSpeakersStrip}));
    };
    // The mix thread wakes 60 ms late: the speakers play out what they held
    // and run dry before the next pass writes.
    const auto wakeLate = [](CountedRun& r) {
        ASSERT_TRUE(EngineSimTest::latePass(*r.engine, 60));
        r.levelTick();
    };
    // The microphone loses the audio of 100 of its periods (a third of a
    // second at its 3 ms), and its next packet says so.
    const auto micGlitch = [](CountedRun& r) {
        ASSERT_EQ(injectGlitch(impulse_timing::kUsbMic, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 100), "");
        r.run(40);
    };
    const CountedEvent events[] = {
        {"the speakers are unplugged", unplugSpeakers, "health 60s hw strip0: ", "padding_fail_skips=", true,
         nullptr, "output_drop strip0", "device gone"},
        {"the speakers run dry", wakeLate, "health 60s hw strip0: ", "device_dry_ticks=", true, nullptr,
         "output_drop strip0", ""},
        {"the speakers refuse a buffer", refuseBuffers, "health 60s hw strip0: ", "getbuffer_drops=", true, nullptr,
         "output_drop strip0", ""},
        {"the driver refuses the source's lane reads", refuseReads, "health 60s source ch1: ", "read_fails=", true,
         "\"driver_read_fails\":", "input_lost ch1", ""},
        {"the route sounding when its source gave out", refuseReads, "health 60s route ch1->strip7: ",
         "zero_fills=", true, "\"input_zero_fills\":", "zero_fill ch1->strip7", ""},
        {"the route overrun when its source came back", refuseReads, "health 60s route ch1->strip7: ", "snaps=",
         true, "\"safety_snaps\":", "safety_snap ch1->strip7", ""},
        {"the route waiting for its source", refuseReads, "health 60s route ch1->strip7: ", "withheld_ticks=", true,
         nullptr, "withheld_tick ch1->strip7", ""},
        {"the machine is too busy to wake the mix thread on time", wakeLate, "health 60s clock: ", "skips=", true,
         nullptr, "mix_stall", ""},
        {"the machine sleeps and wakes",
         [](CountedRun& r) {
             simulateMachineSleep(1500);
             r.run(2);
             ASSERT_TRUE(EngineSimTest::latePass(*r.engine, 60));
             r.levelTick();
         },
         "health 60s clock: ", "skips=", true, nullptr, "mix_stall", "wake"},
        {"the microphone's packets flag lost audio", micGlitch, "health 60s capture ch0: ", "discontinuity_flags=",
         true, nullptr, "input_lost ch0", ""},
        {"the microphone's clock line counts them", micGlitch, "health 60s capture clock ch0: ",
         "discontinuity_pct=", true, nullptr, nullptr, nullptr},
        {"the microphone's input starts its drift lock over", micGlitch, "health 60s capture ch0: ", "reprimes=",
         true, nullptr, nullptr, nullptr},
        {"the tone is pushed into bus 2's limiter",
         [](CountedRun& r) {
             r.engine->setOutputVolume(kSourceBus, 3.98f);
             r.run(20);
         },
         "health 60s bus 2: ", "limiter_engaged_pct=", true, nullptr, nullptr, nullptr},
        {"the gain node is bypassed",
         [](CountedRun& r) {
             r.engine->setNodeBypass(kSource, kGainNode, true);
             r.run(5);
         },
         "health 60s rack faults ch1: ", "bypass_clamps=", false, nullptr, nullptr, nullptr},
        {"a node's delay line is too short for its latency", addShortDelayNode, "health 60s rack faults ch1: ",
         "bypass_clamps=", true, nullptr, nullptr, nullptr},
        {"the microphone's AI voice falls behind",
         [](CountedRun& r) {
             PacedVoice::stalled = true;
             r.run(30);  // its 180 ms of queued audio run out
             PacedVoice::stalled = false;
         },
         "health 60s persona ch0: ", "underruns=", true, nullptr, "voice_underrun ch0", "",
         [](CountedRun& r) { putPacedVoice(r, kMic); }},
    };
    for (const CountedEvent& e : events) {
        ASSERT_NO_FATAL_FAILURE(countEvent(e));
    }
}

// A hosted plugin's dropouts, made by a change of its channel's format that
// the plugin host prepares the child for only on its next check.
TEST_F(CountedEventsRun, AHostedPluginsUnprocessedBlocksAreCountedWhereAUserSeesThem) {
    ManualClock clock;
    // The plugin on the microphone's channel, and the headset microphone set
    // to mix 48 kHz mono, which the engine opens as it mixes.
    const auto pluginAndMonoHeadset = [](CountedRun& r) {
        ASSERT_NO_FATAL_FAILURE(putHostedPlugin(r, kMic));
        FormatSpec mono;
        mono.channels = 1;
        ASSERT_EQ(setEndpointFormat(kHeadsetMic, mono, mono), "");
    };
    // The microphone's channel is given the headset microphone: its plugin,
    // prepared for two channels, meets blocks of one until the plugin host
    // prepares it again.
    const auto monoInput = [](CountedRun& r) {
        const auto& slot = r.engine->handOver.streams.inputs[kMic];
        const auto& generation = r.engine->handOver.streams.inputGeneration[kMic];
        const uint64_t before = generation.load();
        ASSERT_EQ(r.engine->bindBusSource(kMic, kHeadsetMic, false, -1, 0), 0);
        // The device thread lets the old stream go over passes of the mix
        // thread, and opens the new one in its own time meanwhile.
        ASSERT_TRUE(EngineSimTest::tickUntil([&] { return slot.offered.load() || generation.load() != before; }));
        ASSERT_TRUE(EngineSimTest::tickUntil([&] { return generation.load() != before && slot.active.load(); }));
    };
    const CountedEvent events[] = {
        // On the timer clock every channel's block is the pass's, a bound
        // source's channel has it from its first pass, and a channel changes
        // width only with a new stream: that stream opened the channel's
        // window, which the drop watch's order puts before the plugin's
        // block-size window.
        {"a hosted plugin's channel turns mono under it", monoInput, "health 60s rack ch0: ",
         "plugin_unprocessed_blocks=", true, nullptr, "plugin_dropout ch0", "stream open",
         pluginAndMonoHeadset},
        {"the hosted plugin refuses the blocks of the new width", monoInput, "health 60s rack ch0: ",
         "plugin_refused_blocks=", true, nullptr, nullptr, nullptr, pluginAndMonoHeadset},
    };
    for (const CountedEvent& e : events) {
        ASSERT_NO_FATAL_FAILURE(countEvent(e));
    }
}

// The microphone's low-latency stream loses a quarter and more of its packets
// for three windows of 500: the engine reopens it at the standard period. Its
// device never went away, so what the drop watch saw around the reopening
// settles as a stream that opened.
TEST_F(CountedEventsRun, ALossyLowLatencyMicReopenedIsAStreamOpen) {
    ManualClock clock;
    std::string dropLines;
    {
        OutputCapture capture;
        CountedRun run;
        ASSERT_TRUE(run.begin());
        ASSERT_NO_FATAL_FAILURE(run.run(200));
        const size_t linesBefore = capture.out().size();
        const std::atomic<uint64_t>& generation = run.engine->handOver.streams.inputGeneration[kMic];
        const uint64_t opened = generation.load();
        // A lost period at every pass: one packet of the three or four a pass takes says so.
        for (int pass = 0; pass < 3000 && generation.load() == opened; ++pass) {
            ASSERT_EQ(injectGlitch(impulse_timing::kUsbMic, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1), "");
            ASSERT_NO_FATAL_FAILURE(run.run(1));
        }
        ASSERT_NE(generation.load(), opened) << "the microphone was never reopened";
        ASSERT_NO_FATAL_FAILURE(run.run(150));  // the drop watch reports at most once a second
        dropLines = capture.out().substr(linesBefore);
    }
    const std::vector<std::string> entries = dropEntries(dropLines, "input_lost ch0");
    ASSERT_FALSE(entries.empty()) << dropLines;
    bool opened = false;
    for (const std::string& entry : entries) {
        EXPECT_FALSE(hasCause(entry, "device gone")) << entry;
        opened = opened || hasCause(entry, "stream open");
    }
    EXPECT_TRUE(opened) << dropLines;
}

// The level thread's own lines: once a second it names the channels whose
// audio was withheld and left silent since the second before.
TEST_F(CountedEventsRun, ALostSourceIsNamedInTheWithheldAndDiscontinuityLines) {
    ManualClock clock;
    OutputCapture capture;
    CountedRun run(true);
    ASSERT_TRUE(run.begin());
    ASSERT_NO_FATAL_FAILURE(run.run(300));
    const auto lines = [&](const std::string& head) {
        std::vector<std::string> found;
        const std::string out = capture.out();
        for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1))
            found.push_back(out.substr(at, out.find('\n', at) - at));
        return found;
    };
    const size_t withheldBefore = lines("[vocari-engine] audio withheld: ").size();
    const size_t discontinuityBefore = lines("[vocari-engine] audio discontinuity: ").size();
    injectRequestError(READ_LANE, kErrorGenFailure);
    ASSERT_NO_FATAL_FAILURE(run.run(10));
    injectRequestError(READ_LANE, 0);
    // The lines come on the level thread's first tick a second after its last.
    for (int second = 0; second < 3; ++second) {
        ASSERT_NO_FATAL_FAILURE(run.run(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waitFor([&] { return lines("[vocari-engine] audio withheld: ").size() > withheldBefore; }))
        << capture.out();
    const auto namedAfter = [&](const std::string& head, size_t before, const std::string& part) {
        const std::vector<std::string> found = lines(head);
        for (size_t i = before; i < found.size(); ++i)
            if (found[i].find(part) != std::string::npos) return true;
        return false;
    };
    // The passes the reads stopped on waited for a source short of them.
    EXPECT_TRUE(namedAfter("[vocari-engine] audio withheld: ", withheldBefore, " ch1.short+")) << capture.out();
    // The channel went silent while its routes sounded.
    EXPECT_TRUE(namedAfter("[vocari-engine] audio discontinuity: ", discontinuityBefore, "), on ch1+"))
        << capture.out();
}

}  // namespace

}  // namespace counted_events_run_test
