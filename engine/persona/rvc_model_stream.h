/*
 * Samples enter through push and leave through pull, with each side held in a vector plus a read
 * cursor. The speaker, pitch shift and index rate are atomics, so another thread can set them
 * while a block is being made; the queues, cursors and timing sums are plain fields with no lock
 * here. A retrieval change goes straight to the session, which publishes the new index and raises
 * its generation number.
 */
#pragma once
// The model-backed converter `RvcStream::create` builds unless another maker
// is installed: an RvcSession plus the block geometry, queues and crossfade
// state of the block pipeline.
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/persona/rvc_session.h"
#include "engine/persona/rvc_stream.h"

std::unique_ptr<RvcStream> makeRvcModelStream(const RvcStreamConfig& config);

class RvcModelStream : public RvcStream {
public:
    // Builds the session, sizes every buffer and runs each model once.
    explicit RvcModelStream(const RvcStreamConfig& config);

    void push(const float* samples, int count) override;
    int pull(float* destination, int maxCount) override;
    // The subtraction is unsigned, so inputRead must not pass the queue's size. With 4800 samples
    // queued and 1600 read, 3200 are pending.
    int pendingInput() const override { return int(inputQueue.size() - inputRead); }
    int outputAvailable() const override { return int(outputQueue.size() - outputRead); }
    // What the last alignment left of its search range: a range of 160 with an offset of 40 leaves
    // 120.
    int alignmentSlack() const override { return solaSearchSamples - lastOffset; }
    int crossfadeSamples() const override { return crossfade; }
    int blockSamples16k() const override { return blockSamples; }
    double lastBlockMs() const override { return lastMs; }
    void takeTiming(uint32_t& blocks, double& worstMs, double& sumMs) override;
    void reset() override;
    void releaseThreadRunHolds() override;
    bool setIndexRate(float rate) override;
    bool setPitchShift(int32_t semitones) override;
    // Relaxed order is enough for a lone number: no other data is published with it.
    void setSpeakerId(int32_t id) override { speakerId.store(id, std::memory_order_relaxed); }
    bool setRetrievalIndex(const std::string& retrievalBin, const std::string& centroidsBin,
                           const std::string& assignBin) override {
        return session.setRetrievalIndex(retrievalBin, centroidsBin, assignBin);
    }

    RvcSession& modelSession() { return session; }
    int lastAlignmentOffset() const { return lastOffset; }

private:
    void processBlock();
    void slideWindow();
    void blendRetrieval(int frames);
    void alignAndAppend();
    void reportStages(double content, double pitch, double retrieval, double generator);
    void warmUp();

    // Declared first, so it is built before the other members and destroyed after them.
    RvcSession session;
    std::atomic<int32_t> speakerId;
    std::atomic<int32_t> f0UpKey;
    std::atomic<float> indexRate;
    int blockFrames, crossfadeFrames, blockSamples, outBlockSamples, crossfade, solaSearchSamples, maxGenFrames,
        windowSamples, cacheSlots;
    std::vector<float> window, overlapTail, fadeIn, fadeOut;
    std::vector<float> inputQueue, outputQueue;
    uint64_t inputRead = 0, outputRead = 0;
    int lastOffset = 0;
    std::mt19937 noiseSource;
    std::normal_distribution<float> normal{0.0f, 1.0f};
    double lastMs = 0.0, worstMs = 0.0, sumMs = 0.0;
    uint32_t blocksTimed = 0;
    double stageSums[4] = {0, 0, 0, 0};
    uint32_t stageCount = 0;
    std::vector<float> featureCache;
    std::vector<uint64_t> cacheTags;
    uint64_t frameCounter = 0;
    // Starts at 0 while the session's generation starts at 1, so the two differ before the first
    // block.
    uint32_t seenGeneration = 0;
    // Working vectors of one block, kept between blocks.
    std::vector<float> features, f0, blockFeatures, blockF0, noise, audio, tailWindow, outBlock;
    std::vector<int64_t> coarse;
};
