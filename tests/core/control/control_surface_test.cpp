/*
 * Calls the engine's control setters and checks their two effects: the shadow state that the
 * getters and copyMixerShadow read, and the commands left waiting in the queue. Mixer setters
 * refuse bad indices and non-finite values before either effect, while node setters still post
 * when the shadow has no matching record. Settings such as bus alignment and loudness resets are
 * written directly and must leave the queue empty. The last test runs in a child process and makes
 * a post fail for lack of memory, to see that the shadow does not run ahead of the queue.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <variant>

#include "engine/core/audio_engine.h"
#include "tests/support/address_space_cap.h"

namespace control_surface_test {

namespace {

// Empty driver and device lists give every test an engine with a default shadow and nothing
// queued.
std::unique_ptr<AudioEngine> newEngine() { return std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{}, std::vector<DeviceInfo>{}); }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ControlSurface, FreshShadowHasEveryDefault) {
    auto engine = newEngine();
    const MixerShadow s = engine->copyMixerShadow();
    for (const auto& c : s.channels) {
        EXPECT_EQ(c.volume, 1.0f);
        EXPECT_FALSE(c.muted);
        EXPECT_FALSE(c.soloed);
        EXPECT_EQ(c.offsetMs, 0u);
    }
    for (const auto& o : s.outputs) {
        EXPECT_EQ(o.volume, 1.0f);
        EXPECT_FALSE(o.muted);
    }
    for (const auto& r : s.routes) {
        EXPECT_FALSE(r.enabled);
        EXPECT_EQ(r.gain, 1.0f);
    }
    for (uint32_t bus = 0; bus < 6; ++bus) EXPECT_TRUE(engine->busAlign(bus));
    // Bus 6 is one past the last and reads as false, although a real bus starts as true.
    EXPECT_FALSE(engine->busAlign(6));
    EXPECT_TRUE(engine->control.commands.empty());
}

TEST(ControlSurface, ChannelOffsetIsClampedInMillisecondsAndPostedInSamples) {
    struct Case {
        int32_t ms;
        uint32_t storedMs;
        int32_t postedSamples;
    };
    // The clamp to 0..1000 works on milliseconds, and the result is posted at 48 samples per
    // millisecond: 250 becomes 12000, while 2500 is first cut to 1000 and then becomes 48000.
    const Case cases[] = {{2500, 1000, 48000}, {-3, 0, 0}, {250, 250, 12000}, {1000, 1000, 48000}};
    for (const Case& c : cases) {
        auto engine = newEngine();
        engine->setChannelOffset(4, c.ms);
        EXPECT_EQ(engine->channelOffsetMs(4), c.storedMs) << c.ms;
        // An offset out of range is corrected and not refused, so one command is posted even for
        // -3.
        ASSERT_EQ(engine->control.commands.size(), 1u);
        const auto& posted = std::get<EngineCommand::SetChannelOffset>(engine->control.commands[0].value);
        EXPECT_EQ(posted.ch, 4u);
        EXPECT_EQ(posted.samples, c.postedSamples) << c.ms;
    }
    auto engine = newEngine();
    // Channels run from 0 to 6. For channel 7 nothing is stored or posted, and the getter answers
    // 0.
    engine->setChannelOffset(7, 10);
    EXPECT_TRUE(engine->control.commands.empty());
    EXPECT_EQ(engine->channelOffsetMs(7), 0u);
}

// Each row: a setter call that must be ignored entirely (no command, shadow unchanged).
TEST(ControlSurface, OutOfRangeIndicesAndNonFiniteValuesPostNothing) {
    using Call = void (*)(AudioEngine&);
    // The first invalid channel is 7 and the first invalid output is 12, so these rows sit right
    // on the limits. Lambdas without captures convert to plain function pointers, which lets them
    // share one array.
    const Call calls[] = {
        [](AudioEngine& e) { e.setRouteGain(0, 0, kNaN); },
        [](AudioEngine& e) { e.setRouteGain(0, 0, kInf); },
        [](AudioEngine& e) { e.setRouteGain(0, 0, -kInf); },
        [](AudioEngine& e) { e.setRouteGain(7, 0, 0.5f); },
        [](AudioEngine& e) { e.setRouteGain(0, 12, 0.5f); },
        [](AudioEngine& e) { e.setRoute(7, 0, true); },
        [](AudioEngine& e) { e.setRoute(0, 12, true); },
        [](AudioEngine& e) { e.setVolume(7, 1.0f); },
        [](AudioEngine& e) { e.setVolume(0, kNaN); },
        [](AudioEngine& e) { e.setOutputVolume(12, 1.0f); },
        [](AudioEngine& e) { e.setOutputVolume(0, kInf); },
        [](AudioEngine& e) { e.setMute(7, true); },
        [](AudioEngine& e) { e.setOutputMute(12, true); },
        [](AudioEngine& e) { e.setSolo(7, true); },
        [](AudioEngine& e) { e.setNodeParam(7, 1, 0, 1.0f); },
        [](AudioEngine& e) { e.addEqBand(-1, 1, 1, 0, 1000.0f, 0.0f, 1.0f); },
        [](AudioEngine& e) { e.attachPluginHost(7, 1, nullptr, "x"); },
    };
    // Each row gets a new engine, so a command or value leaked by one row cannot be blamed on the
    // next.
    for (size_t i = 0; i < std::size(calls); ++i) {
        auto engine = newEngine();
        calls[i](*engine);
        EXPECT_TRUE(engine->control.commands.empty()) << "row " << i;
        const MixerShadow s = engine->copyMixerShadow();
        EXPECT_EQ(s.routes.at(0, 0).gain, 1.0f) << "row " << i;
        EXPECT_EQ(s.channels[0].volume, 1.0f) << "row " << i;
        EXPECT_EQ(s.outputs[0].volume, 1.0f) << "row " << i;
    }
}

TEST(ControlSurface, MixerSettersWriteShadowAndPostInCallOrder) {
    auto engine = newEngine();
    engine->setRoute(2, 6, true);
    engine->setRouteGain(2, 6, -1.0f);
    engine->setVolume(3, -0.5f);
    engine->setOutputVolume(11, 2.5f);
    engine->setMute(1, true);
    engine->setOutputMute(5, true);
    engine->setSolo(6, true);

    const MixerShadow s = engine->copyMixerShadow();
    EXPECT_TRUE(s.routes.at(2, 6).enabled);
    // The negative gain of -1 is raised to 0 before it is stored, and the posted command below
    // carries the same 0, so shadow and mix agree.
    EXPECT_EQ(s.routes.at(2, 6).gain, 0.0f);
    EXPECT_EQ(s.channels[3].volume, 0.0f);
    EXPECT_EQ(s.outputs[11].volume, 2.5f);  // no upper clamp here
    EXPECT_TRUE(s.channels[1].muted);
    EXPECT_TRUE(s.outputs[5].muted);
    EXPECT_TRUE(s.channels[6].soloed);

    ASSERT_EQ(engine->control.commands.size(), 7u);
    // index() is the position of the command's type among the variant's alternatives. The setters
    // above were called in that same order, so this one comparison checks both the kind and the
    // sequence.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(engine->control.commands[i].index(), i);
    EXPECT_EQ(std::get<EngineCommand::SetRouteGain>(engine->control.commands[1].value).gain, 0.0f);
    EXPECT_EQ(std::get<EngineCommand::SetVolume>(engine->control.commands[2].value).volume, 0.0f);
}

TEST(ControlSurface, DirectSettingsTakeNoCommand) {
    struct Case {
        int32_t strip;
        int expectedIncrements;  // -1: all twelve
    };
    // Any negative strip resets all twelve outputs and 0..11 resets just that one. The -2 equals
    // no output number, so for strips 12 and 1000 every counter is expected to stay 0.
    const Case cases[] = {{-1, -1}, {-7, -1}, {0, 0}, {11, 11}, {12, -2}, {1000, -2}};
    for (const Case& c : cases) {
        auto engine = newEngine();
        engine->resetLoudness(c.strip);
        for (int o = 0; o < 12; ++o) {
            const uint32_t want = c.expectedIncrements == -1 ? 1 : (c.expectedIncrements == o ? 1 : 0);
            EXPECT_EQ(engine->settings.loudnessResets[o].load(), want) << "strip " << c.strip << " output " << o;
        }
        EXPECT_TRUE(engine->control.commands.empty());
    }

    auto engine = newEngine();
    engine->setBusAlign(2, false);
    // Bus 6 here and input 7 below lie one past their ranges; these calls must have no effect on
    // the valid entries or the queue.
    engine->setBusAlign(6, false);
    engine->setInputMono(6, true);
    engine->setInputMono(7, true);
    engine->setVoiceChannels(0x55);
    EXPECT_FALSE(engine->busAlign(2));
    EXPECT_TRUE(engine->busAlign(3));
    EXPECT_TRUE(engine->settings.inputMono[6].load());
    EXPECT_EQ(engine->settings.voiceChannelMask.load(), 0x55u);
    EXPECT_TRUE(engine->control.commands.empty());
}

// Starts each test with node 9 in the shadow rack of channel 1. The records are written straight
// into the shadow, so the command queue is still empty and the tests can count exactly what their
// own calls post.
class NodeSetters : public ::testing::Test {
protected:
    void SetUp() override {
        engine = newEngine();
        NodeShadow node;
        node.nodeId = 9;
        node.nodeType = 5;
        node.params = {0.1f, 0.2f, 0.3f};
        engine->control.shadowRacks[1].push_back(node);
        // A record that really has id 0, so a lookup for id 0 would find a match if the id were
        // not refused first.
        NodeShadow zero;
        zero.nodeId = 0;
        engine->control.shadowRacks[1].push_back(zero);
    }
    // Looked up anew on each call, so no test keeps a reference into a vector that may have moved.
    NodeShadow& shadow() { return engine->control.shadowRacks[1][0]; }
    std::unique_ptr<AudioEngine> engine;
};

TEST_F(NodeSetters, ParamBeyondTheShadowFillsTheGapWithNotSet) {
    engine->setNodeParam(1, 9, 10, 0.75f);
    ASSERT_EQ(shadow().params.size(), 11u);
    // Setting index 10 grows the three params to eleven. Slots 3 to 9 were never given a value and
    // hold NaN, because 0 would look like a real setting.
    for (size_t i = 3; i < 10; ++i) EXPECT_TRUE(std::isnan(shadow().params[i])) << i;
    EXPECT_EQ(shadow().params[10], 0.75f);
    EXPECT_EQ(shadow().params[0], 0.1f);

    engine->setNodeParam(1, 9, 64, 1.0f);  // outside the shadow's table; still posted
    EXPECT_EQ(shadow().params.size(), 11u);
    EXPECT_EQ(engine->control.commands.size(), 2u);
}

TEST_F(NodeSetters, BandsAreKeptById) {
    engine->addEqBand(1, 9, 4, 1, 1000.0f, 3.0f, 0.7f);
    engine->setEqBandEnabled(1, 9, 4, false);
    // Band 4 exists already, so its type, frequency and the rest are overwritten in place and the
    // list stays at one entry.
    engine->addEqBand(1, 9, 4, 2, 2000.0f, -3.0f, 1.4f);
    ASSERT_EQ(shadow().bands.size(), 1u);
    EXPECT_EQ(shadow().bands[0].bandType, 2);
    EXPECT_EQ(shadow().bands[0].frequency, 2000.0f);
    EXPECT_FALSE(shadow().bands[0].enabled) << "a second add keeps the band's enabled flag";

    engine->addEqBand(1, 9, 5, 0, 500.0f, 0.0f, 1.0f);
    EXPECT_TRUE(shadow().bands[1].enabled);

    // Selector 3 is the band type, sent as a float and cut toward zero: 2.9 gives 2 and -1.9 gives
    // -1, where rounding down would give -2.
    engine->setEqBandParam(1, 9, 4, 3, 2.9f);
    EXPECT_EQ(shadow().bands[0].bandType, 2);
    engine->setEqBandParam(1, 9, 4, 3, -1.9f);
    EXPECT_EQ(shadow().bands[0].bandType, -1);
    // Selector 1 is the gain in dB.
    engine->setEqBandParam(1, 9, 4, 1, 6.0f);
    EXPECT_EQ(shadow().bands[0].gainDb, 6.0f);
    const size_t before = engine->control.commands.size();
    engine->setEqBandParam(1, 9, 4, 4, 123.0f);
    EXPECT_EQ(engine->control.commands.size(), before + 1) << "an unknown `which` is still posted";
    EXPECT_EQ(shadow().bands[0].frequency, 2000.0f);

    engine->removeEqBand(1, 9, 4);
    // Removal goes by id, so band 5 moves up to the front of the list.
    ASSERT_EQ(shadow().bands.size(), 1u);
    EXPECT_EQ(shadow().bands[0].bandId, 5u);
}

TEST_F(NodeSetters, MissingShadowRecordStillPostsTheCommand) {
    engine->setNodeBypass(1, 77, true);
    engine->setNodeLocked(1, 77, true);
    engine->setMonitorMode(1, 77, 2);
    engine->setPluginEditorVisible(1, 77, true);
    // No record has id 77, yet each of the four calls posts its command, and node 9 in the same
    // rack keeps its own state.
    EXPECT_EQ(engine->control.commands.size(), 4u);
    EXPECT_FALSE(shadow().bypassed);

    engine->setNodeBypass(1, 9, true);
    engine->setMonitorMode(1, 9, 2);
    engine->attachPluginHost(1, 9, nullptr, "plug.vst3");
    EXPECT_TRUE(shadow().bypassed);
    EXPECT_EQ(shadow().monitorMode, 2);
    EXPECT_EQ(shadow().pluginText, "plug.vst3");
    // Alternative 19 is AttachHost. It is posted here even though the host pointer is null.
    EXPECT_EQ(engine->control.commands.back().index(), 19u);
}

TEST_F(NodeSetters, FindNodeTypeNeverAnswersForIdZero) {
    uint16_t type = 0;
    EXPECT_TRUE(engine->findNodeType(1, 9, &type));
    EXPECT_EQ(type, 5);
    // The type pointer may be null when the caller only wants to know whether the node exists.
    EXPECT_TRUE(engine->findNodeType(1, 9, nullptr));
    EXPECT_FALSE(engine->findNodeType(1, 0, &type));
    EXPECT_FALSE(engine->findNodeType(2, 9, &type));
    EXPECT_FALSE(engine->findNodeType(7, 9, &type));
}

}  // namespace

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace {

// Runs in a child whose address space is capped just above what it uses, so
// that growing the command queue eventually fails. The setter that fails must
// leave the shadow as the last successful one left it.
int shadowAfterFailedPost() {
    auto engine = newEngine();
    // The exit codes tell the outcomes apart: 3 means the cap could not be set, 4 that memory
    // never ran out, 1 that the shadow holds a value other than the last posted one, and 0
    // success. The cap leaves 64 MiB of room.
    if (!capAddressSpaceAboveUse(rlim_t(64) << 20)) return 3;
    // Nothing takes commands out of the queue here, so every call makes it longer until an
    // allocation fails.
    for (uint32_t i = 1; i < 100000000; ++i) {
        try {
            engine->setRouteGain(2, 3, float(i));
        } catch (const std::bad_alloc&) {
            const MixerShadow s = engine->copyMixerShadow();
            // Call i threw, so the shadow must still show the gain from call i - 1. A setter that
            // wrote the shadow before posting would show i.
            return s.routes.at(2, 3).gain == float(i - 1) ? 0 : 1;
        }
    }
    return 4;
}

TEST(ControlSurfaceDeathTest, FailedPostLeavesTheShadowUnchanged) {
    // In this style the child runs the test program afresh instead of going on from a plain fork,
    // so threads of the parent cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The result travels as the exit status, and _Exit ends the child without running exit
    // handlers or static destructors.
    EXPECT_EXIT(std::_Exit(shadowAfterFailedPost()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
#endif

}  // namespace control_surface_test
