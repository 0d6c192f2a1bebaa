#include "engine/server/level_tick.h"

#include <chrono>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/server/client_conn.h"
#include "engine/base/console_line.h"
#include "engine/server/drop_watch_host.h"
#include "engine/server/engine_server.h"
#include "engine/server/levels_message.h"
#include "engine/server/loudness_messages.h"
#include "engine/server/node_telemetry_message.h"
#include "platform/win/clock.h"

namespace {
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

std::atomic<bool> levelsTickDropReported{false};

// The once-a-second gates read the performance counter, so that a test can
// hold them still on the manual one.
int64_t elapsedMs(int64_t sinceQpc, int64_t nowQpc) { return (nowQpc - sinceQpc) / (kQpcFrequency / 1000); }

EngineServer::ClientList clientsNow(EngineServer& server) {
    std::lock_guard<std::mutex> lock(server.clientsMutex);
    return server.clients;
}

// Queued, not written: each client's own sender writes it, so one that stops
// reading never holds up the tick or the others.
void sendToAll(EngineServer& server, const EngineServer::ClientList& clients, MeterFrame meter,
               const std::string& text) {
    for (const auto& client : clients) sendMeter(server, *client, meter, text);
}

void checkRackLayout(AudioEngine& engine, LevelThreadState& state) {
    const uint32_t count = engine.publishedState().unplacedNodes.load(std::memory_order_acquire);
    if (count == state.lastUnplacedNodes) return;
    printErrLine("[EngineServer] rack layout could not place " + std::to_string(count - state.lastUnplacedNodes) +
                 " node(s); a channel is short an effect (" + std::to_string(count) + " total)");
    state.lastUnplacedNodes = count;
}

// The discontinuity line, at most once a second, naming what moved since the last one.
uint64_t samplesToMs(uint64_t samples) { return samples * 1000 / 48000; }

// " vsil3+20": one channel's growth since the last report in milliseconds.
void appendVoiceGrowth(std::string& detail, const char* tag, size_t c, uint64_t now, uint64_t& reported) {
    if (now == reported) return;
    detail += tag + std::to_string(c) + "+" + std::to_string(samplesToMs(now - reported));
    reported = now;
}

// Channel by channel, its voice's silence and then its lost samples.
void appendVoiceDetail(std::string& detail, LevelThreadState& state) {
    for (size_t c = 0; c < state.voiceSilence.size(); ++c) {
        appendVoiceGrowth(detail, " vsil", c, state.voiceSilence[c], state.reportedVoiceSilence[c]);
        appendVoiceGrowth(detail, " vlost", c, state.voiceLost[c], state.reportedVoiceLost[c]);
    }
}

// The per-second persona poll: the samples each channel's voice lost to
// underruns (silence) and to catch-up (lost), carried across stage swaps.
void pollPersona(AudioEngine& engine, LevelThreadState& state) {
    state.voiceSilenceTotal = 0;
    state.voiceLostTotal = 0;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        PersonaStatus status;
        engine.personaStatus(int(c), status, false);
        state.voiceSilence[c] = uint64_t(status.underrunFrames);
        state.voiceLost[c] = uint64_t(status.catchupDroppedFrames);
        state.voiceSilenceTotal += state.voiceSilence[c];
        state.voiceLostTotal += state.voiceLost[c];
    }
}

// " ch2+3": per channel, the zero fills since the last report.
void appendChannelZeroFills(std::string& detail, const RouteArray<RouteCounterValues>& routes,
                            std::array<uint64_t, 7>& reported) {
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        const uint64_t n = channelCounterTotal(routes, c, kRouteZeroFills);
        if (n == reported[c]) continue;
        detail += " ch" + std::to_string(c) + "+" + std::to_string(n - reported[c]);
        reported[c] = n;
    }
}

void appendRouteSnaps(std::string& detail, const RouteArray<RouteCounterValues>& routes,
                      std::array<std::array<uint32_t, 16>, 7>& reported) {
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        for (uint32_t s = 0; s < AudioEngine::kOutputs; ++s) {
            const uint32_t n = uint32_t(routes.at(c, s)[kRouteSnaps]);
            uint32_t& seen = reported[c][s];
            if (n == seen) continue;
            detail += " ch" + std::to_string(c) + "->strip" + std::to_string(s) + "+" + std::to_string(n - seen);
            seen = n;
        }
    }
}

void reportDiscontinuity(LevelThreadState& state, const RouteArray<RouteCounterValues>& routes, int64_t now) {
    const uint64_t zeroFills = routeCounterTotal(routes, kRouteZeroFills);
    const uint64_t snaps = routeCounterTotal(routes, kRouteSnaps);
    if (zeroFills == state.reportedZeroFills && snaps == state.reportedSafetySnaps &&
        state.voiceSilenceTotal == state.reportedVoiceSilenceTotal && state.voiceLostTotal == state.reportedVoiceLostTotal)
        return;
    if (state.discontinuityPrimed && elapsedMs(state.discontinuityTime, now) < 1000) return;
    std::string detail;
    appendChannelZeroFills(detail, routes, state.reportedChannelZeroFills);
    appendRouteSnaps(detail, routes, state.reportedRouteSnaps);
    appendVoiceDetail(detail, state);
    const uint64_t S = samplesToMs(state.voiceSilenceTotal), R = samplesToMs(state.reportedVoiceSilenceTotal);
    const uint64_t L = samplesToMs(state.voiceLostTotal), Q = samplesToMs(state.reportedVoiceLostTotal);
    printOutLine("[vocari-engine] audio discontinuity: zero_fills +" + std::to_string(zeroFills - state.reportedZeroFills) +
                 " (total " + std::to_string(zeroFills) + "), safety_snaps +" +
                 std::to_string(snaps - state.reportedSafetySnaps) + " (total " + std::to_string(snaps) +
                 "), voice_silence_ms +" + std::to_string(S - R) + " (total " + std::to_string(S) +
                 "), voice_lost_ms +" + std::to_string(L - Q) + " (total " + std::to_string(L) + "), on" +
                 (detail.empty() ? " ?" : detail));
    state.reportedVoiceSilenceTotal = state.voiceSilenceTotal;
    state.reportedVoiceLostTotal = state.voiceLostTotal;
    state.discontinuityPrimed = true;
    state.discontinuityTime = now;
    state.reportedZeroFills = zeroFills;
    state.reportedSafetySnaps = snaps;
}

// Printed once in the server's life: the fault lies in an effect's declared latency.
void warnBypassDelay(AudioEngine& engine, LevelThreadState& state) {
    const uint64_t count = engine.publishedState().bypassShortBlocks.load(kRelaxed);
    if (count == 0 || state.bypassWarned) return;
    state.bypassWarned = true;
    printOutLine("[vocari-engine] a node bypass delay was too short " + std::to_string(count) +
                 " time(s) -- some effect declares less latency than it uses, and bypassing it will step the audio. "
                 "This is a bug in the effect, not the rack.");
}
}  // namespace

// Every tenth tick while held states wait; a busy plugin host skips it, as
// the level thread never waits on a child's answer.
static void reportPluginLatency(EngineServer& server, LevelThreadState& state) {
    if (++state.latencyTick < 10) return;
    state.latencyTick = 0;
    if (server.pluginHost.pendingStates() == 0) return;
    std::unique_lock<std::mutex> lock(server.pluginHostMutex, std::try_to_lock);
    if (lock) server.pluginHost.reportLatency();
}

void reportDroppedLevelTick(const char* what) {
    if (levelsTickDropReported.exchange(true)) return;
    if (what)
        printErrLine(std::string("[vocari-engine] levels tick dropped (") + what +
                     ") \u2014 broadcaster contained, engine alive");
    else
        printErrLine("[vocari-engine] levels tick dropped (unknown) \u2014 broadcaster contained");
}

void runLevelTick(EngineServer& server, LevelThreadState& state) {
    AudioEngine& engine = *server.engine;
    engine.drainRetired();
    engine.syncClosedEditors();
    checkRackLayout(engine, state);
    reportPluginLatency(server, state);

    LevelsTickInputs tick;
    engine.takeInputMeters(tick.meters);
    engine.copyMixStatus(tick.status);
    tick.routes = engine.routeCounters();

    const int64_t now = qpcNow();
    const bool perSecond = !state.perSecondPrimed || elapsedMs(state.personaPollTime, now) >= 1000;
    if (perSecond) {
        state.perSecondPrimed = true;
        state.personaPollTime = now;
        pollPersona(engine, state);
    }
    reportDiscontinuity(state, tick.routes, now);
    warnBypassDelay(engine, state);
    server.monitorTick(tick.status.clockSource, tick.status.clockDevice, tick.status.tickFrames);

    // With no client connected nothing would carry the levels text, so none
    // is formatted; the console's warnings still come due.
    const EngineServer::ClientList snapshot = clientsNow(server);
    std::string& levels = state.levels;
    if (snapshot.empty())
        warnDriverFailures(engine);
    else
        appendLevelsPrefix(levels, engine, tick, state.asioStatus);
    if (perSecond) {
        std::array<uint64_t, kWithheldCounts> withheld{};
        engine.withheldTicks(withheld.data());
        std::string line;
        if (reportWithheldTicks(state.withheld, withheld.data(), line)) printOutLine("[vocari-engine] " + line);
        std::string capabilities = server.capabilitiesIfChanged();
        if (!capabilities.empty()) {
            {
                std::lock_guard<std::mutex> lock(server.clientsMutex);
                server.capabilitiesGeneration += 1;
            }
            server.broadcast(capabilities);
        }
    }
    std::vector<NodeTelemetrySlot> telemetry;  // this tick's copy, for the watchers and the drop watch
    if (!snapshot.empty()) appendNodeTelemetry(server, snapshot, levels, telemetry);

    if (server.dropWatchPending.load(kRelaxed)) dropWatchTick(server, tick.meters, tick.status);
    if (++state.momentaryTick >= 5) {
        state.momentaryTick = 0;
        if (!snapshot.empty()) sendToAll(server, snapshot, MeterFrame::momentary, buildOutputMomentary(engine));
    }
    if (++state.statsTick >= 25) {
        state.statsTick = 0;
        // The limiter counters are taken on their beat whether or not anyone hears them.
        LimiterLevels limiter;
        if (!snapshot.empty())
            sendToAll(server, snapshot, MeterFrame::stats, buildOutputStats(engine));
        else
            engine.takeMeterCounters(limiter);
    }
}
