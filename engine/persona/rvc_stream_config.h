#pragma once
// The settings one AI voice's converter is built from. The persona stage fills
// the paths and controls from its request; everything else keeps these defaults.
#include <cstdint>
#include <memory>
#include <string>

class RvcSharedPool;

struct RvcStreamConfig {
    std::string contentOnnx;   // content encoder model
    std::string rmvpeOnnx;     // RMVPE pitch model
    std::string genOnnx;       // generator model
    std::string melBasisBin;   // mel basis matrix, read only for a private pool
    std::string retrievalBin;  // retrieval vectors; empty turns retrieval off
    std::string centroidsBin;  // IVF centroids
    std::string assignBin;     // IVF assignments
    std::string fcpeOnnx;      // FCPE pitch model
    uint32_t pitchBackend = 0;  // 0 RMVPE, 1 FCPE, 2 the epoch tracker
    uint32_t nprobe = 8;        // IVF lists searched per query, 1 to 64
    int32_t speakerId = 0;      // generator row; clamped when the generator runs
    int32_t f0UpKey = 0;        // semitones, -48 to 48
    float indexRate = 0.0f;     // retrieval blend, 0 to 1
    bool useDirectML = true;    // accelerator settings, for a private pool only
    uint32_t seed = 0;          // noise generator seed
    double blockMs = 250.0;
    double crossfadeMs = 50.0;
    double contextMs = 1500.0;  // analysis context before each block
    double searchMs = 10.0;     // output alignment search
    double extraMs = 180.0;     // extra feature frames handed to the generator
    std::shared_ptr<RvcSharedPool> pool;  // empty: the session makes a private pool
};
