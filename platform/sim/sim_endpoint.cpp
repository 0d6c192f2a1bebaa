#include "platform/sim/sim_endpoint.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/sim/call_log.h"
#include "platform/sim/test_clock.h"
#include "platform/sim/thread_scheduling.h"
#include "platform/win/text.h"
#include "platform/win/thread_start.h"

namespace {

double effectiveRateOf(const EndpointSpec& s) { return s.mixFormat.rate * (1.0 + s.clockPpm / 1e6); }

}  // namespace

uint32_t framesForDuration(REFERENCE_TIME duration, uint32_t rate) {
    return static_cast<uint32_t>((duration * static_cast<int64_t>(rate) + 5'000'000) / 10'000'000);
}

SimEndpoint::SimEndpoint(const EndpointSpec& s, std::shared_ptr<EndpointAudio> audio, std::shared_ptr<FaultTable> faults)
    : id(s.id),
      wideId(widenLossless(s.id)),
      flow(s.flow),
      current(std::make_shared<EndpointSpec>(s)),
      contributed(std::move(audio)),
      faultTable(std::move(faults)),
      currentState(s.state) {
    baseQpc = qpcNow();
    effectiveRate = effectiveRateOf(s);
    if (flow == eCapture) {
        std::string error;
        source = makeAudioSource(s.source, s.mixFormat, error);
        if (!source) logSimCall("source endpoint=" + id + " failed: " + error);
    }
    std::lock_guard<std::mutex> lock(mutex);
    prepareBuffersLocked();
    if (wantsThreadLocked()) ensureThreadLocked();
}

SimEndpoint::~SimEndpoint() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notifyAll();
    // Streams hold their endpoint, and streams leave `running` only on their
    // callers' threads (Stop, Release) or on invalidation: the last reference
    // never goes on the endpoint's own thread.
    if (worker.joinable()) worker.join();
}

std::shared_ptr<const EndpointSpec> SimEndpoint::description() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

LONGLONG SimEndpoint::qpcAtLocked(double position) const {
    return baseQpc + static_cast<LONGLONG>(std::llround((position - basePosition) * 1e7 / effectiveRate));
}

std::vector<PROPERTYKEY> SimEndpoint::update(const EndpointSpec& s, std::shared_ptr<EndpointAudio> audio,
                                             bool& stateChanged) {
    std::vector<PROPERTYKEY> keys;
    std::shared_ptr<const AudioSource> newSource;
    {
        auto old = description();
        if (flow == eCapture && (!(old->source == s.source) || !old->mixFormat.sameSamples(s.mixFormat) || !source)) {
            std::string error;
            newSource = makeAudioSource(s.source, s.mixFormat, error);
            if (!newSource) logSimCall("source endpoint=" + id + " failed: " + error);
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    const EndpointSpec& old = *current;
    if (old.friendlyName != s.friendlyName || old.properties.value("friendlyName", nlohmann::json()) !=
                                                  s.properties.value("friendlyName", nlohmann::json()))
        keys.push_back(PKEY_Device_FriendlyName);
    if (old.formFactor != s.formFactor) keys.push_back(PKEY_AudioEndpoint_FormFactor);
    if (old.enumeratorName != s.enumeratorName) keys.push_back(PKEY_Device_EnumeratorName);
    if (old.containerId != s.containerId) keys.push_back(PKEY_Device_ContainerId);
    bool deviceFormatChanged = !old.deviceFormat.sameSamples(s.deviceFormat) ||
                               old.deviceFormat.extensible != s.deviceFormat.extensible;
    if (deviceFormatChanged) keys.push_back(PKEY_AudioEngine_DeviceFormat);
    bool mixChanged = !old.mixFormat.sameSamples(s.mixFormat);
    stateChanged = old.state != s.state;
    if (old.clockPpm != s.clockPpm || mixChanged) {
        // Keep the clock continuous: the new rate starts where the old one is now.
        LONGLONG now = qpcNow();
        basePosition = basePosition + static_cast<double>(now - baseQpc) * effectiveRate / 1e7;
        baseQpc = now;
        effectiveRate = effectiveRateOf(s);
    }
    bool wasActive = old.state == DEVICE_STATE_ACTIVE;
    // A reload that brings nothing new must not wake the device thread: under
    // the test clock a wake from the watcher's thread lands between two
    // advances and takes the thread's next period out of the step it is due in.
    const bool changed = !(old == s) || contributed != audio || newSource;
    current = std::make_shared<EndpointSpec>(s);
    contributed = std::move(audio);
    if (newSource) source = std::move(newSource);
    currentState.store(s.state, std::memory_order_release);
    // Windows invalidates open streams when their endpoint leaves the active
    // state or its format changes; re-plugging does not bring them back.
    if ((wasActive && s.state != DEVICE_STATE_ACTIVE) || mixChanged || deviceFormatChanged) invalidateLocked();
    if (mixChanged) prepareBuffersLocked();
    if (wantsThreadLocked()) ensureThreadLocked();
    if (changed) wake.notifyAll();
    return keys;
}

void SimEndpoint::markRemoved() {
    std::lock_guard<std::mutex> lock(mutex);
    isRemoved.store(true, std::memory_order_release);
    currentState.store(DEVICE_STATE_NOTPRESENT, std::memory_order_release);
    invalidateLocked();
    wake.notifyAll();
}

void SimEndpoint::invalidateLocked() {
    currentIncarnation.fetch_add(1, std::memory_order_acq_rel);
    // Wake streams waiting on their events so they find out at once.
    for (auto& s : running) s->signal();
    running.clear();
}

void SimEndpoint::prepareBuffersLocked() {
    const EndpointSpec& s = *current;
    uint32_t maxPeriod = std::max(1u, framesForDuration(s.defaultPeriod, s.mixFormat.rate));
    periodBuffer.assign(size_t(maxPeriod) * s.mixFormat.channels, 0.0f);
}

void SimEndpoint::startStream(const std::shared_ptr<StreamCore>& stream) {
    std::unique_lock<std::mutex> lock(mutex);
    const DeviceClock clock = clockLocked();
    stream->beginPlayback(clock.firstPositionFrom(qpcNow()), clock);
    running.push_back(stream);
    ensureThreadLocked();
    wake.notifyAll();
    if (TestClock::installed())
        parkedChanged.wait_for(lock, std::chrono::seconds(2), [this] { return workerParked || !workerRunning; });
}

void SimEndpoint::stopStream(StreamCore* stream) {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t before = running.size();
    running.erase(std::remove_if(running.begin(), running.end(), [&](const auto& s) { return s.get() == stream; }),
                  running.end());
    if (running.size() != before) stream->endPlayback();
    wake.notifyAll();
}

bool SimEndpoint::wantsThreadLocked() const {
    return !stopping && !running.empty();
}

void SimEndpoint::ensureThreadLocked() {
    if (workerRunning || stopping) return;
    if (worker.joinable()) worker.join();  // a finished thread; it no longer takes the lock
    workerRunning = true;
    workerParked = false;
    // The device plays from the moment its stream starts, however late its
    // thread is first scheduled: a thread starting late catches up rather
    // than skipping the periods it missed.
    const uint64_t startPosition = static_cast<uint64_t>(
        std::max(0.0, basePosition + static_cast<double>(qpcNow() - baseQpc) * effectiveRate / 1e7));
    worker = startThread([this, startPosition] { run(startPosition); });
    // A device plays on whatever the machine's threads do: the thread standing
    // in for it runs above the audio threads it feeds where the machine allows.
    setHelperThreadLevel(worker, kSimDeviceLevel);
}

uint32_t SimEndpoint::enginePeriodLocked() const {
    uint32_t period = static_cast<uint32_t>(periodBuffer.size() / current->mixFormat.channels);
    for (const auto& s : running) {
        if (!s->setup.lowLatency && !s->setup.exclusive) continue;
        // The engine runs at the shortest period one of its streams asked for.
        uint32_t frames = static_cast<uint32_t>(
            std::llround(double(s->setup.periodFrames) * current->mixFormat.rate / s->setup.format.rate));
        period = std::min(period, std::max(frames, 16u));
    }
    return period;
}

// The endpoint sounds one frame per tick of its sample clock, position q at
// qpcAt(q). Its thread keeps the books a period at a time, once the period
// has passed:
// - capture: the period's frames exist once recorded, so the packet is handed
//   over at the period's end, stamped with its first frame's time;
// - render: each frame of the period is mixed from what every shared stream
//   had released by that frame's own instant (RenderSchedule), then goes to
//   the tap and to loopback stamped with the time it sounded. A frame
//   released after its instant never plays early: it waits for a later one.
//   So a shared stream's padding, which counts down on the clock, is exactly
//   what is still to be heard, and padding / rate is how long a frame
//   released now waits: there is no hidden period between the client's
//   buffer and the speaker. Exclusive streams are taken a period at a time.
void SimEndpoint::run(uint64_t position) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        const uint64_t ticket = wake.ticket();
        if (!wantsThreadLocked()) break;
        uint32_t frames = enginePeriodLocked();
        LONGLONG due = qpcAtLocked(static_cast<double>(position + frames));
        if (qpcNow() < due) {
            if (!workerParked) {
                workerParked = true;
                parkedChanged.notify_all();  // the starter wakes once the wait below holds the clock
            }
            wake.wait(lock, ticket, due);
            continue;
        }
        processPeriod(position, frames, qpcAtLocked(static_cast<double>(position)));
        position += frames;
    }
    if (tap.isOpen()) tap.close();
    workerRunning = false;
    parkedChanged.notify_all();
}

void SimEndpoint::processPeriod(uint64_t position, uint32_t frames, LONGLONG qpc) {
    const EndpointSpec& s = *current;
    float* buf = periodBuffer.data();
    if (flow == eCapture) {
        bool silent = false;
        if (contributed) {
            std::fill(buf, buf + size_t(frames) * s.mixFormat.channels, 0.0f);
            contributed->captureAt(position, qpc, buf, frames);
        } else if (source) {
            source->fill(position, buf, frames);
            silent = source->silent();
        } else {
            std::fill(buf, buf + size_t(frames) * s.mixFormat.channels, 0.0f);
            silent = true;
        }
        for (auto& st : running) st->deliver(buf, frames, qpc, silent, s.glitch);
    } else {
        std::fill(buf, buf + size_t(frames) * s.mixFormat.channels, 0.0f);
        for (auto& st : running)
            if (!st->setup.capture) st->mixInto(buf, frames, position, clockLocked());
        if (tap.isOpen() && tap.path() != s.tap) tap.close();
        if (s.tap != refusedTap) refusedTap.clear();
        if (!s.tap.empty() && !tap.isOpen() && refusedTap.empty()) {
            if (!tap.open(s.tap, s.mixFormat.rate, s.mixFormat.channels)) {
                refusedTap = s.tap;
                logSimCall("tap endpoint=" + id + " not recorded here: " + s.tap + " cannot be opened or is recorded by another process");
            }
        }
        if (tap.isOpen()) {
            tap.write(buf, frames);
            if (++tapPeriods % 10 == 0) tap.updateHeader();
        }
        if (contributed) contributed->renderedAt(position, qpc, buf, frames);
        for (auto& st : running)
            if (st->setup.capture) st->deliver(buf, frames, qpc, false, s.glitch);
    }
    for (auto& st : running)
        if (st->setup.eventDriven) st->signal();
}
