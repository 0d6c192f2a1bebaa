// The drop watch's sample of the engine: every value from its relaxed mirror,
// so the level thread never waits on the mix thread.
#include <algorithm>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_side.h"
#include "engine/devices/stream_state.h"

namespace {
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Folds the input kinds into the few classes the drop watch tells apart; a kind not listed here
// becomes 0.
uint32_t channelClassOf(uint8_t inputKind) {
    switch (inputKind) {
    case kInputDrainedCapture:
    case kInputInlineCapture:
    case kInputLoopback:
        return 1;
    case 4:  // an ASIO input
        return 2;
    case kInputBusSource:
        return 3;
    default:
        return 0;
    }
}

// The index must stay below 32, the width of the mask, as a wider shift is undefined. Mask 0b100
// gives 1 for index 2 and 0 for index 1.
uint64_t bit(uint32_t mask, uint32_t index) { return (mask >> index) & 1u; }
}  // namespace

// The range check comes before the mirror is indexed, so an output past the hardware strips
// answers 0. So does a kind other than 1 or 2.
uint32_t AudioEngine::hardwareOutputKind(uint32_t output) const {
    if (output >= kDropHardwareStrips) return 0;
    const uint8_t kind = mix.mixSide.kindMirror[output].load(kRelaxed);
    return kind == 1 || kind == 2 ? kind : 0;
}

bool AudioEngine::asioHostActive() const { return asio.host.active.load(kRelaxed); }

// Fills the sample value by value, not as one atomic picture: counters keep moving meanwhile, so
// two fields may stem from slightly different moments.
void AudioEngine::snapshotDropCounters(DropWatchSnapshot& out) {
    const HealthCounters& h = published.health;
    const StreamHandOver& streams = handOver.streams;
    out.mixPasses = mixPassCount();
    // The engine does not publish its hardware outputs' stream states.
    out.streamMarker = kDropNoStreamInfo;

    // Each mask is loaded once before the loops, so the bits handed to the channels and strips
    // come from one state of it.
    const uint32_t lostInputs = streams.lostInputs.load(kRelaxed);
    const uint32_t lostOutputs = streams.lostOutputs.load(kRelaxed);
    for (uint32_t c = 0; c < kChannels; ++c) {
        out.channelClass[c] = channelClassOf(streams.inputKind[c].load(kRelaxed));
        out.channelGeneration[c] = streams.inputGeneration[c].load(kRelaxed);
        for (uint32_t s = 0; s < kOutputs; ++s) out.routes.at(c, s) = h.routes.at(c, s).readAll();
        out.inputLosses[c] = {h.capture[c].overrunFrames.read(), streams.busSources[c].counts.read(kSourceReadFails),
                              streams.pendingOverflowFrames[c].load(kRelaxed)};
        out.inputMarkers[c] = {h.capture[c].asioPairSkewFrames.read(), h.captureIntake[c].read(kCaptureReprimes),
                               h.capture[c].discontinuityFlags.read(), bit(lostInputs, c)};
        out.voiceStops[c] = persona.channelRecoveries[c].load(kRelaxed);
        PersonaStatus voice;
        personaStatus(int(c), voice, false);
        // The status counts are signed. Without the clamp, -1 would turn into 18446744073709551615
        // and look like a huge number of drops.
        out.voiceUnderruns[c] = uint64_t(std::max<int64_t>(voice.underruns, 0));
        out.voiceSkips[c] = uint64_t(std::max<int64_t>(voice.catchupDrops, 0));
        out.pluginBlockFrames[c] = channelBlockFrames(c);
        out.pluginChannels[c] = channelPluginChannels(c);
        out.voiceIdentity[c] = persona.stageSwapCount[c].load(kRelaxed);
        out.pluginDropouts[c] = h.rack[c].readAll();
    }
    out.liveVoiceMask = persona.personaLiveMask.load(kRelaxed);
    for (uint32_t s = 0; s < kDropHardwareStrips; ++s) {
        out.stripClass[s] = hardwareOutputKind(s);
        out.stripGeneration[s] = mix.mixSide.bindCountMirror[s].load(kRelaxed);
        out.outputs[s] = h.outputs[s].readAll();
        // The dry ticks are taken from the values sampled one line up, not read again, so marker
        // and counter agree within a tick. The middle marker is a constant 0.
        out.outputMarkers[s] = {out.outputs[s][kOutDeviceDryTicks], 0, bit(lostOutputs, s)};
    }
    out.mixStalls = h.clock.skips.read();
    out.clockGlitches = h.clock.clockGlitches.read();
    for (uint32_t b = 0; b < kBuses; ++b) {
        const BusHealth& bus = h.bus[b];
        out.busWriteFails[b] = bus.writeFails.read();
        out.busFramesWritten[b] = bus.framesWritten.read();
        out.busV2NotPlaced[b] = bus.notOk.read();
        out.busV2Late[b] = bus.v2Late.read();
    }
    out.asioLoads = asio.host.driverLoads.load(kRelaxed);
    out.asioRunning = asioHostActive() ? 1 : 0;
    // A stream whose device was invalidated is healed: closed, then opened
    // again. A low-latency capture reopened for losing audio is healed too,
    // but its device is still there.
    out.deviceInvalidatedCloses = deviceSide ? deviceSide->inputSlots().invalidatedCloses.load(kRelaxed) +
                                                   deviceSide->outputSlots().invalidatedCloses.load(kRelaxed)
                                             : 0;
}
