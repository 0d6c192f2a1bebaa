/*
 * Turns stream kinds into the sticky flags that later decide which health lines are printed.
 * captureAreasOf holds the one mapping from a kind to the capture-side flags; marking ORs its
 * result into the areas, while reseeding overwrites them with it. Marking has to run through the
 * window and reseeding only after the lines that read the flags, or activity seen earlier in the
 * window is lost.
 */
#include "engine/diagnostics/health_areas.h"

namespace {

constexpr uint32_t kDrained = 1, kInline = 2, kBusSource = 3, kAsioInput = 4, kLoopback = 5;
constexpr uint32_t kAsioOutput = 2;

ChannelAreas captureAreasOf(uint32_t kind) {
    ChannelAreas a;
    a.capture = kind == kDrained || kind == kInline || kind == kAsioInput || kind == kLoopback;
    a.drainCapture = kind == kDrained;
    // ASIO input counts as capture but has no device clock here, so kind 4 raises capture,
    // nonLoopbackCapture and asioInput only.
    a.deviceClock = kind == kDrained || kind == kInline || kind == kLoopback;
    a.drainedOrLoopback = kind == kDrained || kind == kLoopback;
    a.nonLoopbackCapture = kind == kDrained || kind == kInline || kind == kAsioInput;
    a.asioInput = kind == kAsioInput;
    return a;
}

}  // namespace

void markAreasFromKinds(HealthAreas& areas, const HealthKinds& kinds) {
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        ChannelAreas& a = areas.channels[c];
        const uint32_t kind = kinds.channel[c];
        const ChannelAreas seen = captureAreasOf(kind);
        a.capture |= seen.capture;
        a.drainCapture |= seen.drainCapture;
        a.deviceClock |= seen.deviceClock;
        a.drainedOrLoopback |= seen.drainedOrLoopback;
        a.nonLoopbackCapture |= seen.nonLoopbackCapture;
        a.asioInput |= seen.asioInput;
        // A bus source (kind 3) raises channel and busSource but none of the capture flags.
        a.channel |= kind != 0;
        a.busSource |= kind == kBusSource;
        a.persona |= kinds.persona[c];
        // The AI flag needs the persona flag of the same moment, so an AI setting on a channel
        // without a persona stage raises nothing.
        a.aiPersona |= kinds.persona[c] && kinds.aiPersona[c];
    }
    for (uint32_t h = 0; h < areas.strips.size(); ++h) {
        areas.strips[h].strip |= kinds.strip[h] != 0;
        areas.strips[h].asioOutput |= kinds.strip[h] == kAsioOutput;
    }
    areas.asioHost |= kinds.asioActive;
}

// Assigns instead of OR-ing, which is what lets a flag drop. The channel, busSource and persona
// flags are left alone, since lines written later still read them.
void reseedCaptureAreas(ChannelAreas& areas, uint32_t kind) {
    const ChannelAreas seen = captureAreasOf(kind);
    areas.capture = seen.capture;
    areas.drainCapture = seen.drainCapture;
    areas.deviceClock = seen.deviceClock;
    areas.drainedOrLoopback = seen.drainedOrLoopback;
    areas.nonLoopbackCapture = seen.nonLoopbackCapture;
    areas.asioInput = seen.asioInput;
}

void reseedStripAreas(StripAreas& areas, uint32_t kind) {
    areas.strip = kind != 0;
    areas.asioOutput = kind == kAsioOutput;
}
