#pragma once
// One AI voice's models on the runtime: its content encoder, generator and
// pitch backend (a neural model or the epoch tracker it falls back to), its
// retrieval index with a small cache for retargeting, and its share of the pool.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/persona/reaper_pitch_tracker.h"
#include "engine/persona/rvc_retrieval_index.h"
#include "engine/persona/rvc_shared_pool.h"
#include "engine/persona/rvc_stream_config.h"

class RvcSession {
public:
    // Refuses a pitch backend above 2, nprobe outside 1..64 and an indexRate
    // outside 0..1 before opening any file; raises the runtime's, the pool's or
    // the loader's error when a model cannot be built.
    RvcSession(const RvcStreamConfig& config, std::shared_ptr<RvcSharedPool> pool);
    ~RvcSession();
    RvcSession(const RvcSession&) = delete;
    RvcSession& operator=(const RvcSession&) = delete;

    // Features of 2F frames (each encoder frame twice); returns 2F.
    int runContentEncoder(const float* samples, int count, std::vector<float>& features);
    void runGenerator(std::vector<float>& features, int frames, std::vector<int64_t>& coarse, std::vector<float>& f0,
                      int32_t speakerId, std::vector<float>& noise, std::vector<float>& audio);
    // `frames` f0 values (Hz, 0 unvoiced) for the window, shifted by `shift` semitones.
    void estimatePitch(const float* samples, int n, int frames, int32_t shift, std::vector<float>& result);
    void runFcpe(const float* samples, int n, int frames, int32_t shift, std::vector<float>& result);
    void runReaper(const float* samples, int n, int frames, int32_t shift, std::vector<float>& result);

    bool setRetrievalIndex(const std::string& retrievalBin, const std::string& centroidsBin, const std::string& assignBin);
    std::shared_ptr<const RvcRetrievalIndex> currentIndex();
    uint32_t indexGeneration() const { return generation.load(std::memory_order_acquire); }

    RvcSharedPool* pool() const { return sharedPool.get(); }
    uint32_t effectiveBackend() const { return backend; }
    uint32_t nprobe() const { return probes; }
    void setReaperWindow(int32_t samples) { reaperWindow = samples; }
    size_t cachedIndexes() const { return indexCache.size(); }

private:
    void refuse(const RvcStreamConfig& config) const;
    void buildModels(const RvcStreamConfig& config);
    OrtSession* createSession(const std::string& path);
    void releaseModels() noexcept;

    const OrtApi* api = nullptr;
    std::shared_ptr<RvcSharedPool> sharedPool;
    OrtSession* content = nullptr;
    OrtSession* rmvpe = nullptr;
    OrtSession* generator = nullptr;
    OrtSession* fcpe = nullptr;
    std::unique_ptr<ReaperPitchTracker> reaper;
    int32_t reaperWindow = 0;
    OrtMemoryInfo* memoryInfo = nullptr;
    std::shared_ptr<const RvcRetrievalIndex> index;
    std::mutex indexMutex;
    std::vector<std::shared_ptr<const RvcRetrievalIndex>> indexCache;  // least recently used first
    std::atomic<uint32_t> generation{1};
    uint32_t probes = 8;
    uint32_t backend = 0;
    bool speakerClampReported = false;
    // Working buffers of the pitch step, kept so a block reuses them.
    std::vector<float> mel, melPadded, raw;
};
