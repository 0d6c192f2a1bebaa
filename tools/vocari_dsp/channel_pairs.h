#pragma once
// Runs audio of any channel count through a chain whose nodes work on mono
// or stereo, as an engine rack does: each pair of channels (the last one
// alone when the count is odd) goes through a copy of the chain of its own,
// so that no channel leaves unprocessed.
#include <cstddef>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/voices/applied_voice.h"
#include "tools/vocari_dsp/wav_file.h"

// The copies of the chain that `channels` channels need.
size_t chainsForChannels(int channels);

// Runs `audio` in place, `block` frames at a time, pair p through chains[p];
// each block's work is audited in `audit`. chains holds
// chainsForChannels(audio.channels) chains.
void runChannelPairs(std::vector<AppliedVoice>& chains, WavAudio& audio, int block, AllocAuditTarget& audit);
