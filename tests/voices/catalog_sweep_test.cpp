// Every voice of the catalog over ten seconds of a speech-like signal, block
// by block as the mix thread runs a channel's chain: the chain is built whole,
// its output stays finite and audible, nothing is scrubbed and nothing is
// allocated once the first block has run.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_runner.h"
#include "engine/voices/apply_voice.h"
#include "engine/voices/voice_catalog.h"
#include "platform/sim/audio_source.h"

namespace catalog_sweep_test {

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlock = 480;
constexpr int kSeconds = 10;

// The simulator's voiced source: a gliding glottal pitch through moving vowels.
const std::vector<float>& speechLikeInput() {
    static const std::vector<float> input = [] {
        SourceSpec voiced;
        voiced.type = "voiced";
        voiced.level = 0.25;
        FormatSpec format;
        format.rate = kRate;
        format.channels = kChannels;
        std::string error;
        std::shared_ptr<const AudioSource> source = makeAudioSource(voiced, format, error);
        std::vector<float> samples(size_t(kRate) * kSeconds * kChannels);
        // fill counts frames, not samples: 960000 interleaved samples are 480000 stereo frames.
        if (source) source->fill(0, samples.data(), uint32_t(samples.size() / kChannels));
        return samples;
    }();
    return input;
}

// The tests are parameterised by position, which is cheap to copy and gives a number for the test
// name; the voice itself is looked up when the test runs.
std::vector<size_t> catalogPositions() {
    std::vector<size_t> positions(voiceCatalog().size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    return positions;
}

class CatalogSweep : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(CatalogSweep, RunsTenSecondsOfSpeechCleanlyWithoutAllocating) {
    const VoicePreset& voice = voiceCatalog()[GetParam()];
    AppliedVoice chain = applyVoice(voice);
    // These four checks make sure the whole voice was built, since a shortened chain could still
    // pass the signal checks below.
    ASSERT_FALSE(chain.abandoned);
    ASSERT_EQ(chain.nodes.size(), voice.nodes.size());
    ASSERT_EQ(chain.controls.size(), voice.controls.size());
    ASSERT_EQ(chain.routes.size(), voice.routes.size());

    const std::vector<float>& input = speechLikeInput();
    // Also protects the copy in the loop: 960000 samples are exactly 1000 blocks of 960, so the
    // last copy ends at the end of the input.
    ASSERT_EQ(input.size(), size_t(kRate) * kSeconds * kChannels);
    std::vector<float> block(size_t(kBlock) * kChannels);
    AllocAuditTarget audit;
    size_t nonFinite = 0;
    double energy = 0.0;
    for (size_t at = 0; at < input.size(); at += block.size()) {
        // The chain overwrites block, so it gets a copy and the shared input stays intact for the
        // next voice.
        std::copy(input.begin() + long(at), input.begin() + long(at + block.size()), block.begin());
        {
            // The inner braces end the audit before the samples are measured, limiting it to
            // modulation and processing.
            AllocAuditScope scope(at == 0 ? nullptr : &audit);
            modulateVoice(chain, kBlock, kRate);
            runNodeList(chain.nodes, nullptr, block.data(), kBlock, kChannels, kRate);
        }
        for (float s : block) {
            // Bad samples are counted but left out of the energy, because a single NaN would turn
            // the whole sum into NaN.
            if (!std::isfinite(s)) ++nonFinite;
            else energy += double(s) * double(s);
        }
    }
    EXPECT_EQ(nonFinite, 0u);
    EXPECT_EQ(audit.events.load(), 0u);
    uint64_t scrubbed = 0;
    for (const auto& node : chain.nodes) scrubbed += node->scrubbedSamples;
    EXPECT_EQ(scrubbed, 0u);
    // Averaged over the samples of both channels; the floor of 1e-3 is 60 dB below full scale.
    const double rms = std::sqrt(energy / double(input.size()));
    EXPECT_GT(rms, 1e-3) << "the voice silenced speech";
}

INSTANTIATE_TEST_SUITE_P(Voices, CatalogSweep, ::testing::ValuesIn(catalogPositions()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // gtest requires unique names made of letters, digits and
                             // underscores. The position, counted from 1, keeps them unique, as in
                             // "1_deep", and the ids hold just lower-case letters and digits.
                             return std::to_string(info.param + 1) + "_" + voiceCatalog()[info.param].id;
                         });

}  // namespace catalog_sweep_test
