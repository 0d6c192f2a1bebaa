#pragma once
// The real-time end of one channel's persona. The mix thread calls process()
// once per pass in the channel's input path; the voice build worker creates,
// swaps and retires stages. DSP mode runs a chain of built-in nodes on the
// mix thread; AI mode converts through an RvcStream on a worker of its own.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/persona/persona_chain.h"
#include "engine/persona/persona_config.h"
#include "engine/persona/persona_fault_switches.h"
#include "engine/persona/persona_ring.h"
#include "engine/persona/persona_resampler.h"
#include "engine/persona/rvc_stream.h"
#include "engine/persona/voice_gate.h"

class PersonaStage;
using PersonaStageHandle = std::unique_ptr<PersonaStage>;
class RvcSharedPool;
struct EXCEPTION_POINTERS;

class PersonaStage {
public:
    static constexpr int kWorkFrames = 65536;
    static constexpr double kLongestBlockMs = 970.0;

    // Builds a stage for `config`; throws std::runtime_error with the refusal
    // text (AI mode: a block length no stage can run, or the stream's refusal).
    // `faults` are the engine's injections, read once when it started.
    static PersonaStageHandle create(const PersonaConfig& config, int sampleRate, bool useDirectML,
                                     std::atomic<uint32_t>* failedMask, uint32_t maskBit,
                                     std::shared_ptr<RvcSharedPool> pool, const PersonaFaultSwitches& faults = {});
    // Stops and joins the worker and frees the stage. Blocks while a
    // conversion runs, so the engine calls it from a thread of its own.
    static void destroy(PersonaStageHandle& stage);

    virtual ~PersonaStage();
    PersonaStage(const PersonaStage&) = delete;
    PersonaStage& operator=(const PersonaStage&) = delete;

    // Mix thread; real-time: no allocation, lock or wait.
    virtual void process(float* interleaved, int frames, int channels) noexcept;
    virtual int32_t latencyFrames() const noexcept;

    // Engine control.
    void attachMasks(std::atomic<uint32_t>* failedMask, std::atomic<uint32_t>* readyMask, uint32_t bit);
    bool setControl(int index, float value);
    virtual bool setIndexRate(float rate);
    virtual bool setPitchShift(int semitones);
    virtual bool setRetrievalIndex(const std::string& retrievalBin, const std::string& centroidsBin,
                                   const std::string& assignBin);
    virtual void setSpeakerId(int speakerId);
    virtual bool requestResetAndWait();
    // Times the stage's stream on the calling thread while its conversion
    // worker holds off; an all-zero verdict in DSP mode or without a stream.
    void checkRealTime(RealTimeVerdict& verdict, int nBlocks, const RealTimeCheckOptions& options);
    // A record for a post chain (none in DSP mode or when the build failed).
    std::unique_ptr<PersonaChain> buildPostChain(const VoicePreset* preset);
    // Only while the stage is out of the mix path; frees the record.
    void installPostChain(std::unique_ptr<PersonaChain> record);

    // Queries.
    bool isAiStage() const noexcept { return !dspMode; }
    virtual bool isReady() const noexcept;
    virtual bool hasFailed() const noexcept { return failed.load(std::memory_order_acquire); }
    bool inputActive() const noexcept { return inputActive_.load(std::memory_order_relaxed); }
    int sampleRate() const noexcept { return sampleRate_; }
    size_t chainNodeCount() const noexcept { return chain.voice.nodes.size(); }

    // Counters (monotonic; readers load without locks).
    uint32_t underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
    uint64_t underrunFrames() const noexcept { return underrunFrames_.load(std::memory_order_relaxed); }
    uint64_t inputDroppedFrames() const noexcept { return inputDroppedFrames_.load(std::memory_order_relaxed); }
    uint64_t outputDroppedFrames() const noexcept { return outputDroppedFrames_.load(std::memory_order_relaxed); }
    uint32_t catchupDrops() const noexcept { return catchupDrops_.load(std::memory_order_relaxed); }
    uint64_t catchupDroppedFrames() const noexcept { return catchupDroppedFrames_.load(std::memory_order_relaxed); }
    uint64_t blocks() const noexcept { return blocks_.load(std::memory_order_relaxed); }
    uint64_t blockMicrosTotal() const noexcept { return blockMicrosTotal_.load(std::memory_order_relaxed); }
    uint32_t takeWorstBlockMicros() noexcept { return worstBlockMicros_.exchange(0, std::memory_order_relaxed); }
    double blockRunningMs() const noexcept;
    double lastBlockMs() const noexcept { return lastBlockMs_.load(std::memory_order_relaxed); }
    uint64_t sanitizedSamples() const noexcept;
    virtual uint64_t workerPasses() const noexcept { return workerPasses_.load(std::memory_order_relaxed); }

    // Input and output ring sizes (0 in DSP mode) and the silence queued at start.
    uint64_t inputRingCapacity() const noexcept { return inputRing.capacity(); }
    uint64_t outputRingFill() const noexcept;
    int32_t prefillFrames() const noexcept { return prefillFrames_; }

protected:
    // For stages that stand in for a real one in tests: a DSP-mode shell.
    PersonaStage(int sampleRate, bool dspMode);
    // The worker's halt: the failed flag, then the engine's bit.
    void markFailed() noexcept;

private:
    void buildStream(const PersonaConfig& config, bool useDirectML, std::shared_ptr<RvcSharedPool> pool);
    // The conversion worker (conversion_worker.cpp).
    static void threadEntry(PersonaStage* stage, RvcStream* stream) noexcept;
    void conversionWorker(RvcStream* stream) noexcept;
    void workerLoop(RvcStream& stream);
    void catchUp() noexcept;
    void convertPending(RvcStream& stream);
    void foldTiming(RvcStream& stream) noexcept;
    void deliverOutput(RvcStream& stream);
    void publishBacklog(RvcStream& stream) noexcept;
    void resetConversion(RvcStream& stream);
    static bool guardedConvert(RvcStream* stream, const float* samples, int count, uint32_t& code, bool injectAv,
                               bool injectCxx);
    static long containFault(EXCEPTION_POINTERS* pointers, void* context);
    // Mix thread: carries out the parts of a reset that touch what it reads.
    void takeResetHandover() noexcept;
    void voiceGate(const float* mono, int frames) noexcept;
    // Worker: true while a real-time check times the stream, which it must not touch.
    bool holdingForCheck() noexcept;
    void applyPreset(const VoicePreset& preset);
    void installChain(PersonaChain& record);
    void runChainBlock(int frames) noexcept;
    void collectChainSanitized(uint64_t scrubbed) noexcept;
    void addMixSanitized(uint64_t count) noexcept;

    int sampleRate_;
    bool dspMode;
    PersonaChain chain;
    // setControl writes here; the mix thread copies into the chain when the generation moves.
    std::array<std::atomic<float>, PersonaChain::kMaxControls> controlInbox{};
    std::atomic<uint32_t> controlGeneration{0};
    uint32_t appliedControlGeneration = 0;
    PersonaRing inputRing;
    PersonaRing outputRing;
    PersonaResampler inputResampler, outputResampler;
    std::unique_ptr<RvcStream> stream;  // AI mode only
    // The worker's own buffers; they keep their capacity from pass to pass.
    std::vector<float> pendingIn, in16, out40, pending40, out48;
    PersonaFaultSwitches faults;
    int32_t blocksConverted = 0;
    // A reset's hand-over to the mix thread: the output ring's write position
    // when the reset emptied it, announced by a serial the mix thread follows.
    std::atomic<uint64_t> outputDiscardMark{0};
    std::atomic<uint32_t> resetPosted{0};
    uint32_t resetTaken = 0;  // the mix thread's
    VoiceGateState gate;
    std::thread worker;
    std::atomic<bool> running{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> resetRequested{false};
    // A real-time check drives the stream itself; the worker keeps its hands off.
    std::atomic<bool> checkHold{false};
    std::atomic<bool> checkHoldAcked{false};
    // Under maskMutex, so that once attachMasks(null) returns the stage can
    // no longer touch the engine's masks.
    std::mutex maskMutex;
    std::atomic<uint32_t>* failedMask = nullptr;
    std::atomic<uint32_t>* readyMask = nullptr;
    uint32_t maskBit = 0;

    std::atomic<uint32_t> underruns_{0};
    std::atomic<uint64_t> underrunFrames_{0};
    std::atomic<uint64_t> inputDroppedFrames_{0};
    std::atomic<uint64_t> outputDroppedFrames_{0};
    std::atomic<uint32_t> catchupDrops_{0};
    std::atomic<uint64_t> catchupDroppedFrames_{0};
    std::atomic<uint64_t> blocks_{0};
    std::atomic<uint64_t> blockMicrosTotal_{0};
    std::atomic<uint32_t> worstBlockMicros_{0};
    std::atomic<int64_t> blockStartNs{0};
    std::atomic<double> lastBlockMs_{0.0};
    std::atomic<uint64_t> workerPasses_{0};
    std::atomic<uint64_t> workerSanitized{0};
    uint64_t mixSanitized = 0;  // the mix thread's own count
    std::atomic<uint64_t> mixSanitizedCopy{0};
    std::atomic<int32_t> backlogFrames{0};
    std::atomic<int32_t> chainLatencyFrames{0};
    bool postChain = false;
    int32_t prefillFrames_ = 0;
    std::atomic<bool> inputActive_{false};
    struct AlignedFree {
        void operator()(float* p) const noexcept;
    };
    std::unique_ptr<float[], AlignedFree> workBuffer;
};
