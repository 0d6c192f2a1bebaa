/*
 * Builds one voice's ONNX Runtime sessions, then turns audio into content features and a pitch
 * track, and features, pitch and noise into audio. Each model run and session creation here holds
 * the pool's gate shared, while the destructor tries to take it exclusively before releasing the
 * sessions. The pitch paths share the raw and melPadded buffers, so two pitch estimates on one
 * session must not overlap. The retrieval index is apart from this: it is swapped under its own
 * mutex, and a search keeps the copy of the pointer it took.
 */
#include "engine/persona/rvc_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "engine/persona/ai_runtime_loader.h"
#include "engine/persona/ort_run.h"
#include "engine/persona/ort_status.h"
#include "engine/persona/pitch_math.h"
#include "engine/persona/rvc_validators.h"

namespace {

// True only because refuse runs before the pool and the models are built.
constexpr const char* kNothingBuilt = "no session was built and no file was opened";
constexpr size_t kMostCachedIndexes = 7;

// Twelve semitones double the frequency: 12 gives 2.0 and -12 gives 0.5. An unvoiced 0 stays 0
// when multiplied by it.
float shiftFactor(int32_t semitones) { return std::pow(2.0f, float(semitones) / 12.0f); }

}  // namespace

void RvcSession::refuse(const RvcStreamConfig& config) const {
    if (config.pitchBackend > 2)
        throw std::runtime_error("[RvcSession] REFUSED: pitch backend " + std::to_string(int32_t(config.pitchBackend)) +
                                 " is not one a session can build (0 RMVPE, 1 FCPE, 2 REAPER); " + kNothingBuilt);
    // One unsigned comparison covers both ends: 0 wraps to 4294967295 and is refused, while 64
    // becomes 63 and passes.
    if (config.nprobe - 1u > 63u)
        throw std::runtime_error("[RvcSession] REFUSED: nprobe " + std::to_string(int32_t(config.nprobe)) +
                                 " is outside 1 to 64; " + kNothingBuilt);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(config.indexRate >= 0.0f && config.indexRate <= 1.0f))
        throw std::runtime_error(validateIndexRate("[RvcSession]", config.indexRate, kNothingBuilt));
}

RvcSession::RvcSession(const RvcStreamConfig& config, std::shared_ptr<RvcSharedPool> pool) {
    loadAiRuntime();
    api = ortApi();
    ortCheck(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memoryInfo));
    probes = config.nprobe;
    try {
        refuse(config);
        // A pool passed in is shared with its other holders; without one, this session makes its
        // own from the same config.
        sharedPool = pool ? std::move(pool)
                          : makeRvcSharedPool({config.contentOnnx, config.melBasisBin, config.useDirectML});
        buildModels(config);
    } catch (...) {
        // A constructor that throws never gets its destructor run, so whatever was built so far is
        // released by hand. Sessions not reached are still null and are skipped.
        releaseModels();
        api->ReleaseMemoryInfo(memoryInfo);
        throw;
    }
    // A null index does not fail the build: the voice runs with retrieval off.
    index = RvcRetrievalIndex::load(config.retrievalBin, config.centroidsBin, config.assignBin);
    // Seeds the cache, so switching away and back to the first index needs no second load while it
    // stays cached.
    if (index) indexCache.push_back(index);
    if (!index)
        std::printf("[RvcSession] retrieval: OFF\n");
    else
        std::printf("[RvcSession] retrieval: %s (%d vecs)\n", index->ivfReady ? "IVF" : "brute-force", index->vectorCount);
    std::fflush(stdout);
}

OrtSession* RvcSession::createSession(const std::string& path) {
    RunGateHold hold(sharedPool.get());
    return createPoolSession(*sharedPool, path);
}

// The content encoder and generator are required, so their errors reach the caller. A pitch model
// that cannot be built only changes the backend to 2, which is then what effectiveBackend reports.
void RvcSession::buildModels(const RvcStreamConfig& config) {
    content = createSession(config.contentOnnx);
    generator = createSession(config.genOnnx);
    backend = config.pitchBackend;
    if (backend == 0) {
        try {
            rmvpe = createSession(config.rmvpeOnnx);
        } catch (const std::exception&) {
            std::printf("[RvcSession] RMVPE requested but unavailable (dev-only model) — using REAPER\n");
            backend = 2;
        }
    } else if (backend == 1) {
        try {
            // Thrown into the catch just below, so an empty path takes the same fallback as a
            // model that fails to load.
            if (config.fcpeOnnx.empty()) throw std::runtime_error("no model");
            fcpe = createSession(config.fcpeOnnx);
        } catch (const std::exception&) {
            std::printf("[RvcSession] FCPE requested but unavailable (dropped from the product) — using REAPER\n");
            backend = 2;
        }
    }
    // A separate test rather than an else, because backend may have become 2 in either branch
    // above.
    if (backend == 2) reaper = std::make_unique<ReaperPitchTracker>();
}

// Serves both the failed constructor and the destructor; nulling each pointer keeps a second call
// from releasing it twice.
void RvcSession::releaseModels() noexcept {
    for (OrtSession** session : {&content, &generator, &rmvpe, &fcpe}) {
        if (*session) api->ReleaseSession(*session);
        *session = nullptr;
    }
}

// Waits up to 500 ms for runs on the shared gate to finish, then releases the sessions whether or
// not it got the gate. The pool is let go last because the gate lives in it.
RvcSession::~RvcSession() {
    RvcSharedPool* pool = sharedPool.get();
    bool exclusive = false;
    if (pool && !pool->gateOff) {
        const auto now = std::chrono::steady_clock::now();
        // Compares the time left before the clock's maximum first, so that adding 500 ms cannot
        // overflow.
        const auto limit = std::chrono::steady_clock::time_point::max() - now > std::chrono::milliseconds(500)
                               ? now + std::chrono::milliseconds(500)
                               : std::chrono::steady_clock::time_point::max();
        exclusive = pool->gate.tryExclusiveUntil(limit);
    }
    releaseModels();
    if (exclusive) pool->gate.leaveExclusive();
    indexCache.clear();
    index.reset();
    api->ReleaseMemoryInfo(memoryInfo);
    reaper.reset();
    sharedPool.reset();
}

int RvcSession::runContentEncoder(const float* samples, int count, std::vector<float>& features) {
    RunGateHold hold(sharedPool.get());
    const int64_t shape[3] = {1, 1, count};
    OrtValues inputs(api);
    inputs.addFloat(memoryInfo, const_cast<float*>(samples), shape, 3);
    const char* names[] = {"source"};
    const OrtOutput embed = runModel(api, content, names, inputs, "embed");
    const int encoderFrames = embed.shape.size() >= 2 && !embed.data.empty() ? int(embed.shape[1]) : 0;
    // Takes the smaller of the frames the shape claims and the rows the data really fills: 100
    // claimed with 76032 floats gives 99, and so 198 output frames. An empty answer gives 0.
    const size_t usable = std::min(size_t(std::max(encoderFrames, 0)), embed.data.size() / RvcRetrievalIndex::kDims);
    const int frames = int(usable) * 2;
    features.resize(size_t(frames) * RvcRetrievalIndex::kDims);
    for (size_t i = 0; i < usable; ++i) {
        const float* from = &embed.data[i * RvcRetrievalIndex::kDims];
        std::copy_n(from, RvcRetrievalIndex::kDims, &features[(2 * i) * RvcRetrievalIndex::kDims]);
        std::copy_n(from, RvcRetrievalIndex::kDims, &features[(2 * i + 1) * RvcRetrievalIndex::kDims]);
    }
    return frames;
}

// The shapes below are built from frames alone, so the caller must supply frames * 768 features,
// frames values each of coarse and f0, and 192 * frames of noise. Nothing here checks the vector
// sizes.
void RvcSession::runGenerator(std::vector<float>& features, int frames, std::vector<int64_t>& coarse,
                              std::vector<float>& f0, int32_t speakerId, std::vector<float>& noise,
                              std::vector<float>& audio) {
    const int32_t clamped = std::clamp(speakerId, 0, 108);
    // Reported once per session, so a bad id does not print on each block. An id of 200 runs as
    // 108 and -3 as 0.
    if (clamped != speakerId && !speakerClampReported) {
        speakerClampReported = true;
        std::fprintf(stderr, "[RvcSession] speakerId %d out of range [0,108] — clamped to %d (check the persona_enable payload)\n",
                     speakerId, clamped);
    }
    RunGateHold hold(sharedPool.get());
    int64_t lengths = frames, speaker = clamped;
    const int64_t phoneShape[3] = {1, frames, RvcRetrievalIndex::kDims};
    const int64_t oneShape[1] = {1};
    const int64_t trackShape[2] = {1, frames};
    const int64_t noiseShape[3] = {1, 192, frames};
    OrtValues inputs(api);
    inputs.addFloat(memoryInfo, features.data(), phoneShape, 3);
    inputs.addInt64(memoryInfo, &lengths, oneShape, 1);
    inputs.addInt64(memoryInfo, coarse.data(), trackShape, 2);
    inputs.addFloat(memoryInfo, f0.data(), trackShape, 2);
    inputs.addInt64(memoryInfo, &speaker, oneShape, 1);
    inputs.addFloat(memoryInfo, noise.data(), noiseShape, 3);
    // Names and values pair up by position, so this order must follow the add calls above.
    const char* names[] = {"phone", "phone_lengths", "pitch", "pitchf", "ds", "rnd"};
    audio = runModel(api, generator, names, inputs, "audio").data;
}

void RvcSession::estimatePitch(const float* samples, int n, int frames, int32_t shift, std::vector<float>& result) {
    // Both early returns come before the gate is taken: runFcpe takes its own hold, and runReaper
    // needs none as it runs no model.
    if (backend == 2 && reaper) return runReaper(samples, n, frames, shift, result);
    if (backend == 1 && fcpe) return runFcpe(samples, n, frames, shift, result);
    RunGateHold hold(sharedPool.get());
    int melFrames = 0;
    computeMelSpectrogram(samples, n, sharedPool->melBasis, mel, melFrames);
    // Rounds the frame count up to a multiple of 32: 101 becomes 128, and 96 stays 96.
    const int padded = (melFrames + 31) / 32 * 32;
    melPadded.assign(size_t(kMelBands) * size_t(padded), 0.0f);
    // Copied band by band because padding widens the rows: band m moves from m * melFrames to m *
    // padded, with zeros after its last real frame.
    for (int m = 0; m < kMelBands; ++m)
        std::copy_n(&mel[size_t(m) * melFrames], melFrames, &melPadded[size_t(m) * padded]);
    const int64_t shape[3] = {1, kMelBands, padded};
    OrtValues inputs(api);
    inputs.addFloat(memoryInfo, melPadded.data(), shape, 3);
    const char* names[] = {"input"};
    const OrtOutput salience = runModel(api, rmvpe, names, inputs, "output");
    // A model answering fewer rows than frames leaves the missing ones unvoiced.
    const int rows = std::min(melFrames, int(salience.data.size() / kSalienceBins));
    raw = decodeRmvpeSalience(salience.data.data(), rows, 0.03f);
    raw.resize(size_t(melFrames), 0.0f);
    const float factor = shiftFactor(shift);
    for (float& v : raw) v *= factor;
    result = stretchPitchTrack(raw, frames);
}

void RvcSession::runFcpe(const float* samples, int n, int frames, int32_t shift, std::vector<float>& result) {
    RunGateHold hold(sharedPool.get());
    const int64_t shape[3] = {1, n, 1};
    OrtValues inputs(api);
    inputs.addFloat(memoryInfo, const_cast<float*>(samples), shape, 3);
    const char* names[] = {"wav"};
    const OrtOutput f0 = runModel(api, fcpe, names, inputs, "f0");
    // The sign is tested before the cast, since a negative dimension would become a huge size_t. A
    // missing dimension gives an empty track.
    const size_t count = f0.shape.size() >= 2 && f0.shape[1] > 0 ? std::min(size_t(f0.shape[1]), f0.data.size()) : 0;
    raw.assign(f0.data.begin(), f0.data.begin() + std::ptrdiff_t(count));
    const float factor = shiftFactor(shift);
    for (float& v : raw) v *= factor;
    result = stretchPitchTrack(raw, frames);
}

void RvcSession::runReaper(const float* samples, int n, int frames, int32_t shift, std::vector<float>& result) {
    // One value per 160 samples plus one: 16000 samples give 101. Frames the tracker does not
    // reach keep the 0 that means unvoiced.
    const int trackFrames = n / 160 + 1;
    raw.assign(size_t(trackFrames), 0.0f);
    // A positive window limits tracking to the newest samples; zero tracks them all.
    const int span = reaperWindow > 0 ? std::min(n, reaperWindow) : n;
    const int whole = span / 160 * 160;
    if (whole > 0) {
        // The tracked part ends at the last sample, and any remainder is dropped from its front.
        // With n 16000 and a window of 4000, offset is 12000 and the first tracked value lands in
        // frame 75.
        const int offset = n - whole;
        std::vector<float>& tracked = melPadded;  // reused as scratch
        const int values = reaper->track(samples + offset, whole, tracked);
        for (int i = 0; i < values && offset / 160 + i < trackFrames; ++i) raw[size_t(offset / 160 + i)] = tracked[size_t(i)];
    }
    const float factor = shiftFactor(shift);
    for (float& v : raw) v *= factor;
    result = stretchPitchTrack(raw, frames);
}

// Returns a shared owner, so a search can finish on its index even if setRetrievalIndex replaces
// it meanwhile.
std::shared_ptr<const RvcRetrievalIndex> RvcSession::currentIndex() {
    std::lock_guard<std::mutex> lock(indexMutex);
    return index;
}

// An empty path turns retrieval off and keeps the cache; a failed load also leaves no index, and
// both return false. The cache is touched outside the mutex, so calls must not overlap each other.
bool RvcSession::setRetrievalIndex(const std::string& retrievalBin, const std::string& centroidsBin,
                                   const std::string& assignBin) {
    std::shared_ptr<const RvcRetrievalIndex> next;
    if (!retrievalBin.empty()) {
        // Only the vectors' path is compared: while an entry is cached, other centroid or
        // assignment files given with that path are not read.
        auto cached = std::find_if(indexCache.begin(), indexCache.end(),
                                   [&](const auto& entry) { return entry->path == retrievalBin; });
        if (cached != indexCache.end()) {
            // Moved to the back as the most recently used, since eviction takes from the front.
            next = *cached;
            indexCache.erase(cached);
            indexCache.push_back(next);
        } else if ((next = RvcRetrievalIndex::load(retrievalBin, centroidsBin, assignBin))) {
            indexCache.push_back(next);
            while (indexCache.size() > kMostCachedIndexes) indexCache.erase(indexCache.begin());
        }
    }
    {
        // Held for the pointer swap alone, so currentIndex does not wait behind a file load.
        std::lock_guard<std::mutex> lock(indexMutex);
        index = next;
    }
    // Raised after the swap, so a reader that sees the new number also finds the new index. It
    // rises on every call, even one that sets the same index or none.
    generation.fetch_add(1, std::memory_order_acq_rel);
    return next != nullptr;
}
