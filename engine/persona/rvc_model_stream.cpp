/*
 * Converts 16 kHz input to 40 kHz output one fixed block at a time, on the thread that calls
 * push(). Each full block slides into a longer context window, from which the session derives
 * features and pitch; the newest frames are blended with retrieved features and handed to the
 * generator. Its audio is then aligned with the previous block's tail, crossfaded and queued for
 * pull(). The window, overlap tail, frame counter and retrieval cache carry over between blocks,
 * and reset() clears them together. The index rate, pitch shift and speaker are atomics read
 * during each block.
 */
#include "engine/persona/rvc_model_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "engine/persona/pitch_math.h"
#include "engine/persona/rvc_validators.h"

namespace {

constexpr int kDims = RvcRetrievalIndex::kDims;
// Marks a cache slot as unfilled; the frame counter does not reach this value in practice.
constexpr uint64_t kEmptyTag = ~uint64_t(0);
constexpr int kReaperWindow = 11200;  // 700 ms: bounds the tracker's cost per block

// The environment is read once per process, so setting the variable later has no effect.
bool perStageReport() {
    static std::once_flag once;
    static bool present = false;
    std::call_once(once, [] { present = std::getenv("VOCARI_PERSTAGE") != nullptr; });
    return present;
}

double msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

std::unique_ptr<RvcStream> makeRvcModelStream(const RvcStreamConfig& config) {
    return std::make_unique<RvcModelStream>(config);
}

RvcModelStream::RvcModelStream(const RvcStreamConfig& config)
    : session(config, config.pool),
      speakerId(config.speakerId),
      f0UpKey(config.f0UpKey),
      indexRate(config.indexRate),
      noiseSource(config.seed) {
    // A frame is 10 ms, which is 160 input or 400 output samples. 25 block frames therefore take
    // 4000 samples in and give 10000 out, both 250 ms.
    blockFrames = blockFramesOf(config.blockMs);
    crossfadeFrames = int(std::lround(config.crossfadeMs / 1000.0 * 100.0));
    blockSamples = blockFrames * 160;
    outBlockSamples = blockFrames * 400;
    crossfade = crossfadeFrames * 400;
    solaSearchSamples = int(std::lround(config.searchMs / 1000.0 * 40000.0));
    const int extraFrames = int(std::lround(config.extraMs / 1000.0 * 100.0));
    // With 25 block, 10 extra and 5 crossfade frames this is 41, and cacheSlots below is 25 + 41 +
    // 8 = 74. Having more slots than generated frames keeps the keys of one block from colliding.
    maxGenFrames = blockFrames + extraFrames + crossfadeFrames + 1;
    windowSamples = blockSamples + int(std::lround(config.contextMs / 1000.0 * 16000.0));
    cacheSlots = blockFrames + maxGenFrames + 8;
    featureCache.assign(size_t(cacheSlots) * kDims, 0.0f);
    cacheTags.assign(size_t(cacheSlots), kEmptyTag);
    window.assign(size_t(windowSamples), 0.0f);
    overlapTail.assign(size_t(crossfade), 0.0f);
    session.runContentEncoder(window.data(), windowSamples, features);
    session.setReaperWindow(kReaperWindow);
    fadeIn.resize(size_t(crossfade));
    fadeOut.resize(size_t(crossfade));
    // A quarter sine and cosine, whose squares add up to 1 at each sample, so the crossfade keeps
    // its power for unrelated signals.
    for (int i = 0; i < crossfade; ++i) {
        fadeIn[size_t(i)] = float(std::sin((i + 0.5) / crossfade * M_PI / 2));
        fadeOut[size_t(i)] = float(std::cos((i + 0.5) / crossfade * M_PI / 2));
    }
    warmUp();
}

// Runs the encoder, the pitch step and the generator once on the silent window. The audio is never
// queued, and zeros serve as noise, so neither the output queue nor the seeded noise sequence
// moves.
void RvcModelStream::warmUp() {
    const int frames = session.runContentEncoder(window.data(), windowSamples, features);
    session.estimatePitch(window.data(), windowSamples, frames, f0UpKey.load(), f0);
    const int n = std::min(frames, maxGenFrames);
    if (n < 1) return;
    blockFeatures.assign(features.end() - std::ptrdiff_t(n) * kDims, features.end());
    blockF0.assign(f0.end() - n, f0.end());
    coarse = coarsePitch(blockF0.data(), n);
    noise.assign(size_t(n) * 192, 0.0f);
    session.runGenerator(blockFeatures, n, coarse, blockF0, speakerId.load(), noise, audio);
}

// Converts as many whole blocks as are pending before it returns. With blocks of 4000 samples,
// pushing 6000 onto an empty queue runs one block and leaves 2000 waiting.
void RvcModelStream::push(const float* samples, int count) {
    if (samples && count > 0) inputQueue.insert(inputQueue.end(), samples, samples + count);
    while (pendingInput() >= blockSamples) processBlock();
}

int RvcModelStream::pull(float* destination, int maxCount) {
    const int n = std::min(outputAvailable(), maxCount);
    if (n <= 0) return 0;
    std::copy_n(outputQueue.begin() + std::ptrdiff_t(outputRead), n, destination);
    outputRead += uint64_t(n);
    // Consumed samples are erased only after more than eight blocks have been read, so the
    // remaining ones are not shifted on each pull.
    if (outputRead > uint64_t(8) * uint64_t(outBlockSamples)) {
        outputQueue.erase(outputQueue.begin(), outputQueue.begin() + std::ptrdiff_t(outputRead));
        outputRead = 0;
    }
    return n;
}

// Needs a whole block pending, which push() checks. The oldest block drops out of the window and
// the new one lands at its end.
void RvcModelStream::slideWindow() {
    std::copy(window.begin() + blockSamples, window.end(), window.begin());
    std::copy_n(inputQueue.begin() + std::ptrdiff_t(inputRead), blockSamples, window.end() - blockSamples);
    inputRead += uint64_t(blockSamples);
    if (inputRead > uint64_t(8) * uint64_t(blockSamples)) {
        inputQueue.erase(inputQueue.begin(), inputQueue.begin() + std::ptrdiff_t(inputRead));
        inputRead = 0;
    }
}

void RvcModelStream::blendRetrieval(int frames) {
    const uint32_t generation = session.indexGeneration();
    if (generation != seenGeneration) {
        // Tags name frames, not the index they were searched in, so a changed index must empty the
        // whole cache.
        std::fill(cacheTags.begin(), cacheTags.end(), kEmptyTag);
        seenGeneration = generation;
    }
    const float rate = indexRate.load(std::memory_order_relaxed);
    const std::shared_ptr<const RvcRetrievalIndex> index = session.currentIndex();
    if (rate > 0.0f && index && cacheSlots >= 1 && frames >= 1) {
        for (int i = 0; i < frames; ++i) {
            // Successive windows overlap, so a frame seen again gets the same key as long as the
            // frame count stays constant. With 25 block frames and 41 generated, the first block
            // uses keys 0 to 40 and the next 25 to 65: 16 rows are reused and 25 searched.
            const uint64_t key = frameCounter + uint64_t(i);
            const size_t slot = size_t(key % uint64_t(cacheSlots));
            float* cached = &featureCache[slot * kDims];
            float* feature = &blockFeatures[size_t(i) * kDims];
            if (cacheTags[slot] != key) {
                // The row is cached before blending, so a new rate applies to reused rows at once.
                index->search(feature, cached, int(session.nprobe()));
                cacheTags[slot] = key;
            }
            for (int j = 0; j < kDims; ++j) feature[j] = rate * cached[j] + (1.0f - rate) * feature[j];
        }
    }
    // Advances even when blending is off, so the keys stay in step with the audio when it is
    // switched on again.
    frameCounter += uint64_t(blockFrames);
}

void RvcModelStream::processBlock() {
    slideWindow();
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const int frames = session.runContentEncoder(window.data(), windowSamples, features);
    const auto t1 = Clock::now();
    session.estimatePitch(window.data(), windowSamples, frames, f0UpKey.load(std::memory_order_relaxed), f0);
    const auto t2 = Clock::now();
    // Keeps only the newest frames: of 60 with a limit of 41, the first 19 serve as context alone.
    // The copies below read up to `frames`, so the pitch step must supply a value for each.
    const int genFrames = std::min(frames, maxGenFrames);
    const int skip = frames - genFrames;
    blockFeatures.assign(features.begin() + std::ptrdiff_t(skip) * kDims, features.begin() + std::ptrdiff_t(frames) * kDims);
    blockF0.assign(f0.begin() + skip, f0.begin() + frames);
    const auto t3 = Clock::now();
    blendRetrieval(genFrames);
    const auto t4 = Clock::now();
    coarse = coarsePitch(blockF0.data(), genFrames);
    noise.resize(size_t(192) * size_t(genFrames));
    // reset() does not reseed this source, so a stream that was reset does not replay its earlier
    // noise.
    for (float& value : noise) value = normal(noiseSource);
    const auto t5 = Clock::now();
    // An encoder that found no frame leaves nothing to synthesise: the block
    // is silence, faded from the previous block's tail.
    if (genFrames >= 1)
        session.runGenerator(blockFeatures, genFrames, coarse, blockF0, speakerId.load(std::memory_order_relaxed), noise,
                             audio);
    else
        audio.clear();
    const auto t6 = Clock::now();
    // Covers everything from the encoder to the generator, including the noise; sliding the window
    // and aligning the output are left out.
    lastMs = msBetween(t0, t6);
    ++blocksTimed;
    worstMs = std::max(worstMs, lastMs);
    sumMs += lastMs;
    if (perStageReport()) reportStages(msBetween(t0, t1), msBetween(t1, t2), msBetween(t3, t4), msBetween(t5, t6));
    alignAndAppend();
}

void RvcModelStream::alignAndAppend() {
    // A generator answering less than a block and its crossfade is taken as
    // preceded by silence, so every block still yields exactly one block.
    const size_t needed = size_t(outBlockSamples) + size_t(crossfade);
    if (audio.size() < needed) audio.insert(audio.begin(), needed - audio.size(), 0.0f);
    const int length = int(audio.size());
    // With a block of 10000, a crossfade of 2000 and a search of 400, the last 12400 samples are
    // used and offsets 0 to 400 are tried. A shorter answer narrows the search, down to offset 0
    // alone.
    const int span = std::min(length, solaSearchSamples + outBlockSamples + crossfade);
    const float* tail = audio.data() + (length - span);
    int best = 0;
    double bestScore = -1e30;
    for (int o = 0; o <= std::max(0, span - crossfade - outBlockSamples); ++o) {
        double num = 0.0, energy = 0.0;
        for (int j = 0; j < crossfade; ++j) {
            num += double(overlapTail[size_t(j)]) * tail[o + j];
            energy += double(tail[o + j]) * tail[o + j];
        }
        // Dividing by the candidate's energy stops loud stretches from winning on level alone. The
        // old tail's energy is the same for every offset and can be left out; 1e-9 avoids dividing
        // by zero in silence.
        const double score = num / std::sqrt(1e-9 + energy);
        // Strictly greater, so ties keep the earliest offset; after a reset the zero tail scores 0
        // everywhere and offset 0 wins.
        if (score > bestScore) {
            bestScore = score;
            best = o;
        }
    }
    lastOffset = best;
    outBlock.assign(tail + best, tail + best + outBlockSamples + crossfade);
    for (int j = 0; j < crossfade; ++j)
        outBlock[size_t(j)] = fadeOut[size_t(j)] * overlapTail[size_t(j)] + fadeIn[size_t(j)] * outBlock[size_t(j)];
    outputQueue.insert(outputQueue.end(), outBlock.begin(), outBlock.begin() + outBlockSamples);
    // The samples after the block are kept unfaded; the next block fades them out under its own
    // start.
    std::copy(outBlock.begin() + outBlockSamples, outBlock.end(), overlapTail.begin());
}

void RvcModelStream::reportStages(double content, double pitch, double retrieval, double generator) {
    stageSums[0] += content;
    stageSums[1] += pitch;
    stageSums[2] += retrieval;
    stageSums[3] += generator;
    // Prints the means once per 32 blocks, then starts over. The sum is below the block's full
    // time, since coarse bins and noise belong to no stage.
    if (++stageCount < 32) return;
    const double n = stageCount;
    const double means[4] = {stageSums[0] / n, stageSums[1] / n, stageSums[2] / n, stageSums[3] / n};
    std::printf("[perstage] content %g  pitch %g  retrieval %g  generator %g  | stages-sum %g ms/block (mean of %u)\n",
                means[0], means[1], means[2], means[3], means[0] + means[1] + means[2] + means[3], stageCount);
    std::fflush(stdout);
    std::fill(stageSums, stageSums + 4, 0.0);
    stageCount = 0;
}

// Reading also clears, so each call reports the blocks since the previous one. The real-time check
// relies on this to discard its own timings.
void RvcModelStream::takeTiming(uint32_t& blocks, double& worst, double& sum) {
    blocks = blocksTimed;
    worst = worstMs;
    sum = sumMs;
    blocksTimed = 0;
    worstMs = 0.0;
    sumMs = 0.0;
}

void RvcModelStream::reset() {
    std::fill(window.begin(), window.end(), 0.0f);
    std::fill(overlapTail.begin(), overlapTail.end(), 0.0f);
    inputQueue.clear();
    outputQueue.clear();
    inputRead = outputRead = 0;
    // The counter restarts at 0, so old tags would match new keys and return rows retrieved for
    // earlier audio.
    std::fill(cacheTags.begin(), cacheTags.end(), kEmptyTag);
    frameCounter = 0;
}

// The leading :: is needed, because the plain name would find this method instead of the free
// function.
void RvcModelStream::releaseThreadRunHolds() { ::releaseThreadRunHolds(session.pool()); }

bool RvcModelStream::setIndexRate(float rate) {
    // NaN fails both comparisons and is refused like any value out of range. An accepted rate is
    // picked up at the next blend.
    if (rate >= 0.0f && rate <= 1.0f) {
        indexRate.store(rate, std::memory_order_relaxed);
        return true;
    }
    std::printf("%s\n", validateIndexRate("[RvcStream]", rate, "the stream kept the one it had").c_str());
    std::fflush(stdout);
    return false;
}

bool RvcModelStream::setPitchShift(int32_t semitones) {
    // Four octaves either way; an accepted shift takes effect at the next pitch step.
    if (semitones >= -48 && semitones <= 48) {
        f0UpKey.store(semitones, std::memory_order_relaxed);
        return true;
    }
    std::printf("%s\n", validatePitchShift("[RvcStream]", semitones, "the stream kept the one it had").c_str());
    std::fflush(stdout);
    return false;
}
