// What the built-in voices promise: the whole catalog's size, ends and record
// totals; once applied, node ids in list order, the modulated parameters
// staying inside their ranges, the "void" control past its flanger's range;
// and the label the mixer state gives a voice id.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/voices/apply_voice.h"
#include "engine/voices/voice_catalog.h"

namespace builtin_voices_test {

namespace {

constexpr int kRate = 48000;
// 480 frames at 48000 Hz make a block of 10 ms, so 100 blocks are one second.
constexpr int kBlock = 480;

// Stands in for any node and keeps the lowest and highest value written to
// each parameter once the voice has been applied.
class WatchedNode : public DspNode {
public:
    WatchedNode(NodeType type, uint32_t id) : DspNode(id), nodeType(type) {
        forgetExtremes();
        // NaN equals nothing, so an EXPECT_EQ on a parameter that the voice did not write fails
        // instead of matching a default by chance.
        last.fill(std::numeric_limits<float>::quiet_NaN());
    }
    // With the infinities in place, the next watched write becomes both the lowest and the highest
    // value. An unwritten parameter keeps a spread of minus infinity, so the checks that something
    // moves fail for it.
    void forgetExtremes() {
        lowest.fill(std::numeric_limits<float>::infinity());
        highest.fill(-std::numeric_limits<float>::infinity());
    }
    void process(float*, int, int, int) override {}
    NodeType type() const override { return nodeType; }
    void setParameter(int index, float value) override {
        if (index < 0 || size_t(index) >= last.size()) return;
        last[size_t(index)] = value;
        // Values written while the voice is applied update last but not the extremes, which start
        // with modulateFor.
        if (!watching) return;
        lowest[size_t(index)] = std::min(lowest[size_t(index)], value);
        highest[size_t(index)] = std::max(highest[size_t(index)], value);
    }
    NodeType nodeType;
    bool watching = false;
    std::array<float, 16> last, lowest, highest;
};

std::unique_ptr<DspNode> makeWatched(NodeType type, uint32_t id) { return std::make_unique<WatchedNode>(type, id); }

// Valid just for chains built with makeWatched. The "void" test uses real nodes and must not call
// this.
WatchedNode& watched(AppliedVoice& v, size_t node) { return static_cast<WatchedNode&>(*v.nodes[node]); }

// Throws on an unknown id, which gtest reports as a failure of the calling test, so callers can
// use the reference without a null check.
const VoicePreset& voiceNamed(const char* id) {
    const VoicePreset* voice = findVoice(voiceCatalog(), id);
    if (!voice) throw std::runtime_error(std::string("no voice ") + id);
    return *voice;
}

// Modulates for `seconds` of blocks, the nodes watching what is written.
void modulateFor(AppliedVoice& chain, double seconds) {
    // Watching stays on afterwards, so a second call adds to the same extremes unless
    // forgetExtremes runs in between.
    for (auto& node : chain.nodes) static_cast<WatchedNode&>(*node).watching = true;
    for (int i = 0; i < int(seconds * kRate / kBlock); ++i) modulateVoice(chain, kBlock, kRate);
}

}  // namespace

TEST(BuiltinVoices, DeepBuildsFiveNodesAndSwingsItsPitchAroundThePitchControl) {
    const VoiceCatalog& catalog = voiceCatalog();
    ASSERT_FALSE(catalog.empty());
    EXPECT_EQ(catalog.front().id, "deep");
    AppliedVoice chain = applyVoice(catalog.front(), kMaxChainNodes, makeWatched);
    ASSERT_EQ(chain.nodes.size(), 5u);
    // Node ids count from 1 in list order.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(chain.nodes[i]->nodeId, i + 1);
    // Read before any modulation, so this is the value that applying the voice left behind.
    EXPECT_EQ(watched(chain, 1).last[0], -5.0f) << "Pitch comes from its control alone";
    EXPECT_EQ(watched(chain, 3).last[2], 65.0f) << "Mix comes from Warmth alone";

    modulateFor(chain, 12.0);  // a little over two cycles of the 0.2 Hz sine
    // The pitch may swing 0.22 either side of -5, with 1e-4 allowed for float rounding. The two
    // checks after these bounds require it to come within 0.01 of both ends.
    EXPECT_GE(watched(chain, 1).lowest[0], -5.22f - 1e-4f);
    EXPECT_LE(watched(chain, 1).highest[0], -4.78f + 1e-4f);
    EXPECT_LT(watched(chain, 1).lowest[0], -5.21f) << "the sine reaches its trough";
    EXPECT_GT(watched(chain, 1).highest[0], -4.79f) << "and its crest";
}

TEST(BuiltinVoices, DispatchMovesStaticLevelAndToneOnSeparateBases) {
    AppliedVoice chain = applyVoice(voiceNamed("dispatch"), kMaxChainNodes, makeWatched);
    ASSERT_EQ(chain.nodes.size(), 4u);
    ASSERT_EQ(chain.routes.size(), 2u);
    ASSERT_EQ(chain.groups.size(), 2u) << "two parameters of node 2, two groups";
    EXPECT_EQ(chain.controls[1].value, 12.0f) << "Static";

    modulateFor(chain, 60.0);
    const WatchedNode& noise = watched(chain, 2);
    // The window is the Static default of 12, plus or minus 7. Tone has its own window, 2200 plus
    // or minus 500.
    EXPECT_GE(noise.lowest[0], 5.0f);
    EXPECT_LE(noise.highest[0], 19.0f);
    EXPECT_GE(noise.lowest[2], 1700.0f);
    EXPECT_LE(noise.highest[2], 2700.0f);
    EXPECT_GT(noise.highest[0] - noise.lowest[0], 1.0f) << "Level moves";
    EXPECT_GT(noise.highest[2] - noise.lowest[2], 100.0f) << "Tone moves";

    // Moving Static shifts the Level group only.
    ASSERT_TRUE(setVoiceControl(chain, 1, 30.0f));
    // The earlier extremes, which went no higher than 19, have to be dropped or the new lower
    // bound of 23 would fail. With Static at 30 the Level window becomes 23 to 37, while Tone
    // keeps 1700 to 2700.
    for (auto& node : chain.nodes) static_cast<WatchedNode&>(*node).forgetExtremes();
    modulateFor(chain, 60.0);
    EXPECT_GE(noise.lowest[0], 23.0f);
    EXPECT_LE(noise.highest[0], 37.0f);
    EXPECT_GE(noise.lowest[2], 1700.0f);
    EXPECT_LE(noise.highest[2], 2700.0f);
}

TEST(BuiltinVoices, VoidRunsEightNodesFiveChorusVoicesAndStopsItsFeedbackAtTheRangeEnd) {
    AppliedVoice chain = applyVoice(voiceNamed("void"));
    ASSERT_EQ(chain.nodes.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(chain.nodes[i]->nodeId, i + 1);
    ASSERT_EQ(chain.controls.size(), 4u);

    std::vector<float> block(size_t(kBlock) * 2, 0.0f);
    auto run = [&](double seconds) {
        for (int i = 0; i < int(seconds * kRate / kBlock); ++i) {
            // Refilled for each block because the chain works in place. s / 2 is the frame of an
            // interleaved stereo pair, so both channels get a 0.1 pulse at frames 0, 97, 194, 291
            // and 388.
            for (size_t s = 0; s < block.size(); ++s) block[s] = (s / 2) % 97 == 0 ? 0.1f : 0.0f;
            modulateVoice(chain, kBlock, kRate);
            runNodeList(chain.nodes, nullptr, block.data(), kBlock, 2, kRate);
        }
    };
    // The control accepts its full 98, and the limit shows up in the node: the flanger reports a
    // feedback of 0.95.
    ASSERT_TRUE(setVoiceControl(chain, 0, 98.0f));  // "Void", offered up to 98
    // The chain has to run before the telemetry is read, so that the nodes have processed blocks
    // with the new setting.
    run(1.0);
    NodeTelemetry flanger{};
    ASSERT_TRUE(readNodeTelemetry(*chain.nodes[0], flanger));
    EXPECT_NEAR(flanger.flangerFeedback, 0.95f, 1e-4f);
    NodeTelemetry chorus{};
    ASSERT_TRUE(readNodeTelemetry(*chain.nodes[6], chorus));
    EXPECT_EQ(chorus.chorusVoiceCount, 5.0f) << "Voices 4.55 rounds to 5";
}

TEST(BuiltinVoices, TheMixerLabelIsTheIdOfABuiltInVoiceAndCustomOtherwise) {
    const struct {
        const char* id;
        const char* label;
    } cases[] = {
        {"deep", "deep"}, {"void", "void"}, {"wyrm", "wyrm"}, {"", "custom"}, {"Deep", "custom"},
        {"deep ", "custom"}, {"no-such-voice", "custom"},
    };
    // Matching is exact: a capital, a trailing space or an empty id gives "custom".
    for (const auto& c : cases) EXPECT_EQ(dspVoiceLabel(c.id), c.label) << '"' << c.id << '"';
}
TEST(BuiltinVoices, TheWholeCatalogHoldsItsHundredAndThreeVoicesAndTheirTotals) {
    const VoiceCatalog& catalog = voiceCatalog();
    ASSERT_EQ(catalog.size(), 103u);
    EXPECT_EQ(catalog.front().id, "deep");
    EXPECT_EQ(catalog.back().id, "plainsong");
    // Totals over the whole catalog, which overlap those kept per range for voices 43 to 103.
    // Those ranges hold 112 + 114 + 75 = 301 nodes, leaving 211 of the 512 to the first 42 voices,
    // so a record added to a later voice changes the expected numbers in both places.
    size_t nodes = 0, params = 0, bands = 0, controls = 0, lfos = 0, routes = 0;
    for (const VoicePreset& voice : catalog) {
        nodes += voice.nodes.size();
        for (const ChainNode& node : voice.nodes) {
            params += node.params.size();
            bands += node.bands.size();
        }
        controls += voice.controls.size();
        lfos += voice.lfos.size();
        routes += voice.routes.size();
    }
    EXPECT_EQ(nodes, 512u);
    EXPECT_EQ(params, 1875u);
    EXPECT_EQ(bands, 65u);
    EXPECT_EQ(controls, 313u);
    EXPECT_EQ(lfos, 5u);
    EXPECT_EQ(routes, 5u);
    const VoicePreset* rpm = findVoice(catalog, "rpm45");
    ASSERT_NE(rpm, nullptr);
    EXPECT_EQ(rpm->name, "45 RPM");
}

}  // namespace builtin_voices_test
