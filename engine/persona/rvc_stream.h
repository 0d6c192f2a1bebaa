#pragma once
// The streaming converter of one AI voice: 16 kHz mono speech goes in, 40 kHz
// mono speech in the target voice comes out, one block at a time. Persona
// stages reach it only through this interface, so a stage can be driven by a
// stand-in converter in tests and the model-backed one in the engine.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/persona/real_time_verdict.h"
#include "engine/persona/rvc_stream_config.h"

class RvcStream {
public:
    using Maker = std::function<std::unique_ptr<RvcStream>(const RvcStreamConfig&)>;

    virtual ~RvcStream() = default;

    // The only way streams are made. Refuses a block length with no whole
    // 10 ms frame and a pitch shift outside -48..48 before anything is opened,
    // then builds through the installed maker (the model-backed converter
    // unless a test installed another). Raises std::runtime_error on refusal
    // or build failure; never returns an empty stream.
    static std::unique_ptr<RvcStream> create(const RvcStreamConfig& config);
    // Installs the maker `create` builds through; an empty maker restores the
    // model-backed one. Returns the maker it replaced.
    static Maker replaceMaker(Maker maker);
    // Teardown of a stream (may be empty); waits at most briefly for model
    // runs of other voices, never raises.
    static void destroy(std::unique_ptr<RvcStream> stream) noexcept { stream.reset(); }
    static bool isBuilt(const std::unique_ptr<RvcStream>& holder) { return holder != nullptr; }

    // Conversion: called by the stage's conversion worker only.
    virtual void push(const float* samples, int count) = 0;
    virtual int pull(float* destination, int maxCount) = 0;
    virtual int pendingInput() const = 0;
    virtual int outputAvailable() const = 0;
    virtual int alignmentSlack() const = 0;
    virtual int crossfadeSamples() const = 0;
    virtual int blockSamples16k() const = 0;
    virtual double lastBlockMs() const = 0;
    // Block timing since the last call; all three restart from 0.
    virtual void takeTiming(uint32_t& blocks, double& worstMs, double& sumMs) = 0;
    virtual void reset() = 0;
    // Gives back every model-run hold the calling thread still counts, after a
    // contained fault interrupted a run.
    virtual void releaseThreadRunHolds() = 0;
    // Times up to 16 synthetic blocks on the calling thread, records and prints
    // the verdict and leaves the stream reset. Not while the worker feeds it.
    void checkRealTime(RealTimeVerdict& verdict, int nBlocks, const RealTimeCheckOptions& options);

    // Live settings: called from other threads while the worker converts.
    virtual bool setIndexRate(float rate) = 0;
    virtual bool setPitchShift(int32_t semitones) = 0;
    virtual void setSpeakerId(int32_t speakerId) = 0;
    virtual bool setRetrievalIndex(const std::string& retrievalBin, const std::string& centroidsBin,
                                   const std::string& assignBin) = 0;
};
