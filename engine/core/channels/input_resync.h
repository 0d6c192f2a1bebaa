#pragma once
// How the inputs recover from a timer pass that could not mix all the time
// that went by: every input is cut back to what its routes hold in steady
// state, bound outputs drop what they carried, and once an input's audio
// flows again its routes jump forward by what the skip owes them (further
// when the source kept delivering meanwhile, so nobody hears stale audio),
// crossfading where the audio was heard. Mix thread only.
// Real-time: no allocation, no lock.
#include <cstdint>

struct MixRecords;

// A timer pass dropped droppedFrames (headroom: the frames it could mix at
// most): trims, re-anchors and marks every input to catch up.
void resyncInputsAfterSkip(const MixRecords& records, uint32_t passFrames, uint32_t block, uint32_t deviceBlock,
                           uint32_t headroom, uint32_t droppedFrames) noexcept;
// After the channel loop of every pass: the routes of inputs that delivered
// since their skip move on.
void catchUpInputs(const MixRecords& records, uint32_t passFrames) noexcept;
