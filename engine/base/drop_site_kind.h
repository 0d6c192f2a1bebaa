#pragma once
// The kinds of drop the drop watch reports, in its fixed order: counters of
// the audio path name the kind whose count they feed.
#include <cstdint>

enum DropSiteKind : uint32_t {
    kDropSafetySnap = 0,
    kDropZeroFill = 1,
    kDropInputLost = 2,
    kDropOutputDrop = 3,
    kDropMixStall = 4,
    kDropVoiceUnderrun = 5,
    kDropVoiceSkip = 6,
    kDropVoiceStopped = 7,
    kDropPluginDropout = 8,
    kDropBusWriteFail = 9,
    kDropClockGlitch = 10,
    kDropWithheldTick = 11,
    kDropBusV2NotPlaced = 12,
    kDropBusV2Late = 13,
};
constexpr uint32_t kDropSiteKinds = 14;
