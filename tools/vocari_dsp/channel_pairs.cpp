/*
 * Runs interleaved audio through one chain per channel pair and writes the result over the input.
 * For each block, every pair is gathered into a scratch buffer, processed and scattered back.
 * Blocks go in time order, and a pair meets the same chain each time.
 */
#include "tools/vocari_dsp/channel_pairs.h"

#include <algorithm>

#include "engine/dsp/node_runner.h"
#include "engine/voices/apply_voice.h"

// Rounds up: 2 channels need 1 chain, 5 need 3.
size_t chainsForChannels(int channels) { return channels > 0 ? (size_t(channels) + 1) / 2 : 0; }

void runChannelPairs(std::vector<AppliedVoice>& chains, WavAudio& audio, int block, AllocAuditTarget& audit) {
    const size_t channels = size_t(audio.channels);
    const size_t frames = audio.frames();
    // Sized before the first block: the blocks run as the mix thread would, without allocating.
    std::vector<float> pair(size_t(block) * 2);
    for (size_t offset = 0; offset < frames; offset += size_t(block)) {
        const size_t n = std::min(size_t(block), frames - offset);
        float* frame0 = audio.samples.data() + offset * channels;
        AllocAuditScope scope(&audit);
        for (size_t p = 0; p < chains.size(); ++p) {
            const size_t first = 2 * p;
            // An odd last channel runs as mono: of 5 channels, pair 2 starts at 4 and gets width
            // 1. A surplus chain would make this unsigned subtraction wrap.
            const size_t width = std::min<size_t>(2, channels - first);
            for (size_t i = 0; i < n; ++i)
                for (size_t c = 0; c < width; ++c) pair[i * width + c] = frame0[i * channels + first + c];
            modulateVoice(chains[p], int(n), audio.sampleRate);
            runNodeList(chains[p].nodes, nullptr, pair.data(), int(n), int(width), audio.sampleRate);
            for (size_t i = 0; i < n; ++i)
                for (size_t c = 0; c < width; ++c) frame0[i * channels + first + c] = pair[i * width + c];
        }
    }
}
