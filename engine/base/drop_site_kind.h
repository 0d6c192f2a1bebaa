#pragma once
// The kinds of drop the drop watch reports, in its fixed order, each with its
// wire name and what its sites name: counters of the audio path name the kind
// whose count they feed, and the drop watch prints and judges a site by its row.
#include <array>
#include <cstdint>

enum DropSiteKind : uint32_t {
    kDropSafetySnap,
    kDropZeroFill,
    kDropInputLost,
    kDropOutputDrop,
    kDropMixStall,
    kDropVoiceUnderrun,
    kDropVoiceSkip,
    kDropVoiceStopped,
    kDropPluginDropout,
    kDropBusWriteFail,
    kDropClockGlitch,
    kDropWithheldTick,
    kDropBusV2NotPlaced,
    kDropBusV2Late,
};

struct DropKindRow {
    DropSiteKind kind;
    const char* wireName;
    bool hasChannel;
    bool hasStrip;
    bool reportable;  // an audible site of this kind is an audio drop; else it is only printed
};

inline constexpr std::array kDropKinds{
    DropKindRow{kDropSafetySnap, "safety_snap", true, true, true},
    DropKindRow{kDropZeroFill, "zero_fill", true, true, true},
    DropKindRow{kDropInputLost, "input_lost", true, false, true},
    DropKindRow{kDropOutputDrop, "output_drop", false, true, true},
    DropKindRow{kDropMixStall, "mix_stall", false, false, false},
    DropKindRow{kDropVoiceUnderrun, "voice_underrun", true, false, true},
    DropKindRow{kDropVoiceSkip, "voice_skip", true, false, true},
    DropKindRow{kDropVoiceStopped, "voice_stopped", true, false, true},
    DropKindRow{kDropPluginDropout, "plugin_dropout", true, false, true},
    DropKindRow{kDropBusWriteFail, "bus_write_fail", false, true, true},
    DropKindRow{kDropClockGlitch, "clock_glitch", false, false, false},
    DropKindRow{kDropWithheldTick, "withheld_tick", true, true, false},
    DropKindRow{kDropBusV2NotPlaced, "bus_v2_not_placed", false, true, false},
    DropKindRow{kDropBusV2Late, "bus_v2_late", false, true, false},
};
constexpr uint32_t kDropSiteKinds = uint32_t(kDropKinds.size());

// The rows are indexed by kind: each sits at its own kind's place.
constexpr bool dropKindsInKindOrder() {
    for (uint32_t i = 0; i < kDropSiteKinds; ++i)
        if (uint32_t(kDropKinds[i].kind) != i) return false;
    return true;
}
static_assert(dropKindsInKindOrder(), "each drop kind's row sits at its kind's index");
