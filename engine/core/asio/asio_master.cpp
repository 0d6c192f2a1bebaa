// The engine's record of its ASIO master and the device thread's care of it:
// a driver's reset request restarts it, a master that stopped is retried with
// a growing delay, a clock the mix thread holds back for two seconds is
// restarted, and a master nothing uses any more is released.
#include <algorithm>
#include <chrono>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_state_hold.h"
#include "engine/devices/stream_state.h"

namespace {
constexpr uint32_t kHardwareOutputCount = 6;
}

namespace {
constexpr uint64_t kStallRestartAfterMs = 2000;
constexpr size_t kDisplayBytes = 63;

// The delay before retrying a master that is not running, after `failures`
// restarts in a row failed.
uint64_t retryDelayMs(uint32_t failures) {
    if (failures <= 1) return 1000;
    if (failures == 2) return 5000;
    if (failures == 3) return 10000;
    return 30000;
}

uint64_t stallBackOffMs(uint32_t restartsSoFar) {
    if (restartsSoFar == 0) return 5000;
    if (restartsSoFar == 1) return 10000;
    return 30000;
}

// The first `limit` bytes at most, never ending inside a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t limit) {
    size_t n = std::min(text.size(), limit);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}
}  // namespace

uint64_t AsioMasterState::steadyNowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void AudioEngine::setAsioMaster(const std::string& name) {
    asio.asioRetryFailures = 0;
    asio.asioNoticeFailures = 0;
    asio.asioMasterName = name;
    asio.asioMasterDisplay = asioDisplayName(name);
    publishAsioPairs();
    asio.asioMasterDisplay = cutUtf8(asio.asioMasterDisplay, kDisplayBytes);
}

void AudioEngine::publishAsioPairs() {
    std::vector<AsioChannelPair> pairs;
    for (const DeviceInfo& endpoint : control.captureEndpoints) {
        const int p = asio.host.inputPairForName(asio.asioMasterName, endpoint.name);
        if (p < 0) continue;
        pairs.push_back({endpoint.id, asio.host.inputChannelName(2 * p), asio.host.inputChannelName(2 * p + 1)});
    }
    std::unique_lock<std::mutex> lock(control.capabilitiesMutex);
    control.capabilities.swap(pairs);
    lock.unlock();
    // The previous list goes here, after the unlock.
}

void AudioEngine::publishAsioLog() {
    const AsioHostLog& log = asio.host.log();
    if (log.log.count == 0 && log.log.dropped == 0) return;
    publishSnapshot(published.health.events->asioLog, log);
}

void AudioEngine::superviseAsioMaster() {
    const bool changed = handOver.devicesChanged.exchange(false);
    if (asio.asioMasterName.empty()) return;
    const bool reset = asio.host.resetPending.exchange(false);
    const bool running = asio.host.running;
    const uint64_t now = asio.nowMs();
    if (!running && changed) asio.asioRetryFailures = 0;
    if (reset && running) {
        restartAsioMaster(0);
        asio.nextStallRestartMs = std::max(asio.nextStallRestartMs, now + kStallRestartAfterMs);
        return;
    }
    if (!running) {
        if (now >= asio.lastRestartMs + retryDelayMs(asio.asioRetryFailures)) {
            restartAsioMaster(0);
            asio.nextStallRestartMs = std::max(asio.nextStallRestartMs, now + kStallRestartAfterMs);
        }
        return;
    }
    const uint64_t hold = asio.withholdStart.load();
    if (hold != asio.stallSeen) {
        asio.stallSeen = hold;
        asio.nextStallRestartMs = 0;
        asio.stallRestarts = 0;
    }
    if (hold == 0 || !asio.host.running) return;
    if (now < hold + kStallRestartAfterMs || now < asio.nextStallRestartMs) return;
    restartAsioMaster(hold);
    asio.nextStallRestartMs = now + stallBackOffMs(asio.stallRestarts);
    asio.stallRestarts += 1;
}

void AudioEngine::restartAsioMaster(uint64_t stamp) {
    DeviceStateHold hold(handOver.stateLock);
    // A hold that ended, or began anew, since the decision is not this restart's business.
    if (stamp != 0 && asio.withholdStart.load() != stamp) return;
    asio.asioRestarts.fetch_add(1);
    asio.host.clearHostLog();
    const std::string name = asio.asioMasterName;
    asio.host.stop();
    asio.host.close();
    const bool ok = asio.host.open(name) && asio.host.start(double(kSampleRate));
    const uint64_t now = asio.nowMs();
    asio.lastRestartMs = now;
    if (ok) {
        asio.asioRetryFailures = 0;
        asio.asioNoticeFailures = 0;
    } else {
        asio.asioRetryFailures += 1;
        asio.asioNoticeFailures += 1;
        asio.asioRestartFailures.fetch_add(1);
        asio.host.close();
    }
    if (stamp != 0 || (!ok && asio.asioNoticeFailures >= 2)) {
        {
            std::lock_guard<std::mutex> lock(control.statusTextMutex);
            control.statusText = asio.asioMasterDisplay;
        }
        asio.joinStart = now;
        asio.joinPending.store(true);
    }
    publishAsioLog();
}

bool AudioEngine::asioMasterInUse() const {
    // A stream opened through the master publishes its kind only once the mix
    // thread adopts it; until then its waiting record is what keeps the master.
    // Read before the kinds: adoption publishes the kind before it clears the
    // waiting pointer, so one of the two is always seen.
    const StreamHandOver& h = handOver.streams;
    for (const auto& slot : h.inputs) {
        const StreamState* s = slot.offered.load(std::memory_order_acquire);
        if (s && s->device.asio) return true;
    }
    for (uint32_t o = 0; o < kHardwareOutputCount; ++o) {
        const RenderStreamState* r = h.outputs[o].offered.load(std::memory_order_acquire);
        if (r && r->device.asio) return true;
    }
    for (uint32_t o = 0; o < kHardwareOutputCount; ++o)
        if (mix.mixSide.kindMirror[o].load() == kOutputKindAsioPair) return true;
    for (const auto& kind : handOver.streams.inputKind)
        if (kind.load() == kInputAsio) return true;
    return false;
}

void AudioEngine::releaseAsioMasterIfUnused() {
    if (asio.asioMasterName.empty() && !asio.host.driver) return;
    if (asioMasterInUse()) return;
    DeviceStateHold hold(handOver.stateLock);
    if (asio.host.driver) {
        asio.host.clearHostLog();
        asio.host.recordReleased(asio.asioMasterName);
        asio.host.stop();
        asio.host.close();
        publishAsioLog();
    }
    setAsioMaster("");
}

void AudioEngine::copyStatusText(AsioStatusRecord& out) {
    out.clockJoins = asio.clockJoins.load();
    out.latched = asio.joinLatched.load();
    if (out.clockJoins == 0 && !out.latched) {
        out.text.clear();
        return;
    }
    std::lock_guard<std::mutex> lock(control.statusTextMutex);
    out.text = control.statusText;
}
