/*
 * Carries one channel's voice through the mix thread. In each pass process() folds the block to
 * mono, then either runs the node chain on it (DSP mode) or hands it to the voice gate and takes
 * converted samples back from the output ring, while the worker started by create() does the
 * converting. New control values reach the chain through an inbox of atomics and a generation
 * number that runChainBlock() follows. Resets and timing checks shake hands with the worker
 * through atomic flags polled in steps of 1 ms. The rings, stream and gate must be set up before
 * the worker starts.
 */
#include "engine/persona/persona_stage.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "engine/base/steady_ns.h"
#include "engine/dsp/node_runner.h"
#include "engine/dsp/primitives/sanitize_block.h"
#include "engine/persona/rvc_validators.h"
#include "engine/voices/voice_catalog.h"
#include "platform/win/thread_start.h"

namespace {

// A block the conversion worker can run: at least one whole 10 ms frame.
bool aiBlockAccepted(double blockMs) { return blockFramesOf(blockMs) >= 1 && blockMs <= PersonaStage::kLongestBlockMs; }

std::string refusedBlockText(double blockMs) {
    char value[48];
    std::snprintf(value, sizeof value, "%g", blockMs);
    return std::string("[PersonaStage] REFUSED: blockMs ") + value +
           " is not a block an AI stage can run (at least one whole 10 ms frame, at most 970 ms); nothing was built";
}

// Two seconds of samples, which the ring rounds up: 48000 Hz asks for 96000 and gets 131072. DSP
// mode gets capacity 0.
uint64_t ringSizeFor(int sampleRate, bool dspMode) { return dspMode || sampleRate < 1 ? 0 : 2 * uint64_t(sampleRate); }

// Answers a pointer into the catalog, or null for an unknown id; create() then leaves the chain
// empty and isReady() false.
const VoicePreset* catalogVoice(const std::string& id) {
    for (const VoicePreset& v : voiceCatalog())
        if (v.id.size() == id.size() && std::memcmp(v.id.data(), id.data(), id.size()) == 0) return &v;
    return nullptr;
}

// The engine's statistics field for sanitised samples, which a hosted node adds to.
constexpr int kSanitizedField = 13;

// Turns a running count into what was added since the last look. A count below the remembered one
// is taken as restarted, so its whole value is growth: after 100, a count of 130 gives 30, and a
// following 5 gives 5.
uint64_t takeGrowth(uint64_t now, uint64_t& seen) noexcept {
    const uint64_t growth = now >= seen ? now - seen : now;
    seen = now;
    return growth;
}

}  // namespace

void PersonaStage::AlignedFree::operator()(float* p) const noexcept { std::free(p); }

PersonaStage::PersonaStage(int sampleRate, bool dsp)
    : sampleRate_(sampleRate),
      dspMode(dsp),
      inputRing(ringSizeFor(sampleRate, dsp)),
      outputRing(ringSizeFor(sampleRate, dsp)),
      workBuffer(static_cast<float*>(std::aligned_alloc(32, sizeof(float) * kWorkFrames))) {
    if (!workBuffer) throw std::bad_alloc();
    std::memset(workBuffer.get(), 0, sizeof(float) * kWorkFrames);
}

PersonaStageHandle PersonaStage::create(const PersonaConfig& config, int sampleRate, bool useDirectML,
                                        std::atomic<uint32_t>* failedMask, uint32_t maskBit,
                                        std::shared_ptr<RvcSharedPool> pool, const PersonaFaultSwitches& faults) {
    (void)useDirectML;
    (void)pool;
    if (!config.dspMode && !aiBlockAccepted(config.blockMs)) throw std::runtime_error(refusedBlockText(config.blockMs));
    PersonaStageHandle stage(new PersonaStage(sampleRate, config.dspMode));
    stage->failedMask = failedMask;
    stage->maskBit = maskBit;
    stage->faults = faults;
    if (config.dspMode) {
        if (config.hasChain) {
            stage->applyPreset(config.chain);
        } else if (const VoicePreset* voice = catalogVoice(config.dspVoiceId)) {
            stage->applyPreset(*voice);
        }
        warmUpChainNodes(stage->chain.voice.nodes, sampleRate);
        return stage;
    }
    if (config.hasChain) {
        stage->postChain = true;
        stage->applyPreset(config.chain);
        warmUpChainNodes(stage->chain.voice.nodes, sampleRate);
    }
    // The queued silence spans two blocks plus 60 ms, giving the mix thread something to read
    // while the first conversion runs. A 250 ms block at 48 kHz gives 560 ms, or 26880 frames; the
    // longest block, 970 ms, gives exactly the 2 s requested for the ring.
    stage->prefillFrames_ = int32_t((2.0 * config.blockMs + 60.0) * double(sampleRate) / 1000.0);
    std::vector<float> silence(size_t(stage->prefillFrames_), 0.0f);
    // The worker is this ring's writer, so writing from here is allowed only before that thread
    // starts.
    stage->outputRing.write(silence.data(), silence.size());
    stage->buildStream(config, useDirectML, std::move(pool));
    stage->gate.init(sampleRate, config.vadSensitivity);
    stage->running.store(true, std::memory_order_release);
    stage->worker = startThread(threadEntry, stage.get(), stage->stream.get());
    return stage;
}

void PersonaStage::buildStream(const PersonaConfig& c, bool useDirectML, std::shared_ptr<RvcSharedPool> pool) {
    RvcStreamConfig s;
    s.contentOnnx = c.contentOnnx;
    s.rmvpeOnnx = c.rmvpeOnnx;
    s.genOnnx = c.genOnnx;
    s.melBasisBin = c.melBasisBin;
    s.retrievalBin = c.retrievalBin;
    s.centroidsBin = c.centroidsBin;
    s.assignBin = c.assignBin;
    s.fcpeOnnx = c.fcpeOnnx;
    s.pitchBackend = uint32_t(c.pitchBackend);
    s.nprobe = uint32_t(c.nprobe);
    s.speakerId = c.speakerId;
    s.f0UpKey = c.f0UpKey;
    s.indexRate = c.indexRate;
    s.blockMs = c.blockMs;
    s.useDirectML = useDirectML;
    s.pool = std::move(pool);
    stream = RvcStream::create(s);
    // Room for the most one pass moves, so steady passes never grow them.
    pendingIn.reserve(8192 + 64);
    in16.reserve(8192 / 3 + 64);
    out40.reserve(65536);
    pending40.reserve(65536);
    out48.reserve(65536);
}

void PersonaStage::destroy(PersonaStageHandle& stage) {
    if (!stage) return;
    // The destructor joins the worker, which a thread cannot do to itself, so a call from the
    // worker ends the process here.
    if (stage->worker.joinable() && stage->worker.get_id() == std::this_thread::get_id()) std::terminate();
    stage.reset();
}

PersonaStage::~PersonaStage() {
    // Stop, join, then free: the worker holds a raw pointer to the stream, which must outlive its
    // last pass. The join waits for a conversion in progress.
    running.store(false, std::memory_order_release);
    if (worker.joinable()) worker.join();
    RvcStream::destroy(std::move(stream));
}

void PersonaStage::applyPreset(const VoicePreset& preset) {
    PersonaChain record;
    buildPersonaChain(preset, sampleRate_, record);
    installChain(record);
}

// Replaces the chain and refills the whole inbox, zeroing slots beyond the new controls; otherwise
// the next generation change would copy the previous chain's values into this one. The nodes are
// moved without a lock, so no pass may be running.
void PersonaStage::installChain(PersonaChain& record) {
    chain.voice = std::move(record.voice);
    chain.sampleRate = record.sampleRate;
    chainLatencyFrames.store(chainLatencyOf(chain.voice.nodes, sampleRate_), std::memory_order_relaxed);
    const std::vector<VoiceControl>& controls = chain.voice.controls;
    for (size_t c = 0; c < controlInbox.size(); ++c)
        controlInbox[c].store(c < controls.size() ? controls[c].value : 0.0f, std::memory_order_relaxed);
    controlGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Answers null in DSP mode or after a failed build, and an empty record for a null preset, which
// removes the post chain once installed. The live chain is not touched here; the swap waits for
// installPostChain().
std::unique_ptr<PersonaChain> PersonaStage::buildPostChain(const VoicePreset* preset) {
    if (dspMode) return nullptr;
    auto record = std::make_unique<PersonaChain>();
    if (!preset) return record;
    record->postChain = true;
    if (!buildPersonaChain(*preset, sampleRate_, *record)) return nullptr;
    warmUpChainNodes(record->voice.nodes, sampleRate_);
    return record;
}

void PersonaStage::installPostChain(std::unique_ptr<PersonaChain> record) {
    if (!record) return;
    installChain(*record);
    postChain = record->postChain;
}

void PersonaStage::attachMasks(std::atomic<uint32_t>* failed_, std::atomic<uint32_t>* ready, uint32_t bit) {
    // Under the lock a failure lands either before the swap, and is copied to the new mask below,
    // or after it, when markFailed() writes to the new mask itself.
    std::lock_guard<std::mutex> lock(maskMutex);
    maskBit = bit;
    failedMask = failed_;
    readyMask = ready;
    if (ready) ready->fetch_or(bit);
    if (failed_ && hasFailed()) failed_->fetch_or(bit);
}

// The mask's bit is set before the flag: whoever sees the stage failed also
// sees it in the mask that was attached then.
void PersonaStage::markFailed() noexcept {
    std::lock_guard<std::mutex> lock(maskMutex);
    if (failedMask) failedMask->fetch_or(maskBit);
    failed.store(true, std::memory_order_release);
}

bool PersonaStage::setControl(int index, float value) {
    if (!std::isfinite(value)) {
        std::printf("[PersonaStage] REFUSED: control %d was given a value that is not a finite number; it kept the "
                    "one it had\n",
                    index);
        std::fflush(stdout);
        return false;
    }
    // An index the chain does not have is ignored and still answers true; false is kept for a
    // value that is not finite.
    if (chain.voice.nodes.empty() || index < 0 || size_t(index) >= chain.voice.controls.size()) return true;
    controlInbox[size_t(index)].store(value, std::memory_order_relaxed);
    controlGeneration.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool PersonaStage::setIndexRate(float rate) { return stream ? stream->setIndexRate(rate) : true; }
bool PersonaStage::setPitchShift(int semitones) { return stream ? stream->setPitchShift(semitones) : true; }
bool PersonaStage::setRetrievalIndex(const std::string& retrievalBin, const std::string& centroidsBin,
                                     const std::string& assignBin) {
    return stream ? stream->setRetrievalIndex(retrievalBin, centroidsBin, assignBin) : false;
}
void PersonaStage::setSpeakerId(int speakerId) {
    if (stream) stream->setSpeakerId(speakerId);
}

bool PersonaStage::requestResetAndWait() {
    if (dspMode || !stream) return true;
    resetRequested.store(true, std::memory_order_release);
    // Waits at least 750 ms for the flag to be cleared, since each sleep may overrun its
    // millisecond. After a timeout the request stays posted and can still be carried out later.
    for (int i = 0; i < 750; ++i) {
        if (!resetRequested.load(std::memory_order_acquire)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !resetRequested.load(std::memory_order_acquire);
}

// The acknowledgement lets checkRealTime() use the stream, so the worker has to skip its pass when
// this returns true. The sleep keeps it from spinning while held.
bool PersonaStage::holdingForCheck() noexcept {
    if (!checkHold.load(std::memory_order_acquire)) return false;
    checkHoldAcked.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void PersonaStage::checkRealTime(RealTimeVerdict& verdict, int nBlocks, const RealTimeCheckOptions& options) {
    verdict = RealTimeVerdict{};
    if (dspMode || !stream) return;
    // The old acknowledgement is erased before the hold goes up; in the other order a fresh one
    // could be wiped out.
    checkHoldAcked.store(false, std::memory_order_release);
    checkHold.store(true, std::memory_order_release);
    struct Release {
        PersonaStage& s;
        ~Release() { s.checkHold.store(false, std::memory_order_release); }
    } release{*this};
    // A worker that has stopped no longer touches the stream.
    for (int i = 0; i < 750 && !checkHoldAcked.load(std::memory_order_acquire) && !hasFailed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Without an acknowledgement the worker may still be inside a conversion, so the stream is
    // left alone and the verdict stays empty.
    if (!checkHoldAcked.load(std::memory_order_acquire) && !hasFailed()) return;
    stream->checkRealTime(verdict, nBlocks, options);
}

bool PersonaStage::isReady() const noexcept {
    if (dspMode) return !chain.voice.nodes.empty();
    return RvcStream::isBuilt(stream) && (!postChain || !chain.voice.nodes.empty());
}

// A start of 0 marks an idle worker and gives -1. Otherwise nanoseconds become milliseconds,
// 2500000 giving 2.5, and a clock not yet past the start gives 0.
double PersonaStage::blockRunningMs() const noexcept {
    const int64_t start = blockStartNs.load(std::memory_order_relaxed);
    if (start == 0) return -1.0;
    const int64_t now = steadyNs();
    return now <= start ? 0.0 : double(now - start) / 1e6;
}

uint64_t PersonaStage::outputRingFill() const noexcept {
    return outputRing.fillFrom(outputDiscardMark.load(std::memory_order_acquire));
}

uint64_t PersonaStage::sanitizedSamples() const noexcept {
    return mixSanitizedCopy.load(std::memory_order_relaxed) + workerSanitized.load(std::memory_order_relaxed);
}

void PersonaStage::addMixSanitized(uint64_t count) noexcept {
    if (count == 0) return;
    mixSanitized += count;
    mixSanitizedCopy.store(mixSanitized, std::memory_order_relaxed);
}

int32_t PersonaStage::latencyFrames() const noexcept {
    const int32_t chainLatency = chainLatencyFrames.load(std::memory_order_relaxed);
    if (dspMode) return chainLatency;
    // The gate holds back only the samples of its unfinished frame; a whole
    // frame more would count them twice and report 10 ms that nobody hears.
    const int32_t gateFrames = gate.active ? gate.framePos : 0;
    return backlogFrames.load(std::memory_order_relaxed) + gateFrames + int32_t(inputRing.fill()) +
           int32_t(outputRingFill()) + chainLatency;
}

void PersonaStage::runChainBlock(int frames) noexcept {
    // The generation is loaded before the inbox is copied. A control set during the copy raises it
    // again, so the next pass picks that value up; loading it afterwards could mark a missed value
    // as applied.
    const uint32_t g = controlGeneration.load(std::memory_order_acquire);
    if (g != appliedControlGeneration) {
        for (size_t c = 0; c < chain.voice.controls.size(); ++c)
            chain.voice.controls[c].value = controlInbox[c].load(std::memory_order_relaxed);
        applyChainControls(chain);
        appliedControlGeneration = g;
        chainLatencyFrames.store(chainLatencyOf(chain.voice.nodes, sampleRate_), std::memory_order_relaxed);
    }
    modulateChain(chain, frames);
    float* work = workBuffer.get();
    runNodeList(chain.voice.nodes, nullptr, work, frames, 1, sampleRate_);
    collectChainSanitized(sanitizeBlock(work, frames, 4.0f));
}

void PersonaStage::collectChainSanitized(uint64_t scrubbed) noexcept {
    HostCounters record;
    for (const auto& entry : chain.voice.nodes) {
        DspNode* node = entry.get();
        if (!node) continue;
        record[kSanitizedField] +=
            takeGrowth(node->scrubbedSamples, node->scrubbedSeen) + takeGrowth(node->rejectedSamples, node->rejectedSeen);
        node->collectHostCounters(record);
    }
    addMixSanitized(record[kSanitizedField] + scrubbed);
}

void PersonaStage::process(float* interleaved, int frames, int channels) noexcept {
    if (!interleaved || frames < 1 || channels < 1) return;
    const int n = frames < kWorkFrames ? frames : kWorkFrames;
    float* work = workBuffer.get();
    // Channels are averaged, so identical ones keep their level: 0.5 and 0.1 become 0.3.
    const float scale = 1.0f / float(channels);
    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += interleaved[size_t(i) * size_t(channels) + size_t(c)];
        work[i] = sum * scale;
    }
    if (dspMode) {
        runChainBlock(n);
    } else {
        takeResetHandover();
        uint64_t count = sanitizeBlock(work, n, 16.0f);
        float peak = 0.0f;
        for (int i = 0; i < n; ++i) peak = std::fmax(peak, std::fabs(work[i]));
        inputActive_.store(peak > 0.01f, std::memory_order_relaxed);
        voiceGate(work, n);
        // The input must be measured and handed to the gate before this read, because the
        // converted samples overwrite the same buffer.
        const uint64_t got = outputRing.read(work, uint64_t(n));
        // A short read is padded with silence and counts as one underrun, however many frames are
        // missing: 300 of 480 delivered adds 1 underrun and 180 underrun frames.
        if (got < uint64_t(n)) {
            std::memset(work + got, 0, sizeof(float) * size_t(uint64_t(n) - got));
            underruns_.fetch_add(1, std::memory_order_relaxed);
            underrunFrames_.fetch_add(uint64_t(n) - got, std::memory_order_relaxed);
        }
        // runChainBlock() sanitizes and counts its own result, so the other branch does so just
        // for a stage without a chain.
        if (!chain.voice.nodes.empty())
            runChainBlock(n);
        else
            count += sanitizeBlock(work, n, 4.0f);
        addMixSanitized(count);
    }
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) interleaved[size_t(i) * size_t(channels) + size_t(c)] = work[i];
}
