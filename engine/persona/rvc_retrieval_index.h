#pragma once
// A voice's retrieval vectors (768 wide), optionally grouped into inverted
// lists around centroids so a search visits only the nearest lists. Immutable
// once loaded and shared by the session, its cache and searches in flight.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct RvcRetrievalIndex {
    static constexpr int kDims = 768;

    std::vector<float> vectors;    // vectorCount rows
    std::vector<float> centroids;  // listCount rows, empty without lists
    std::vector<std::vector<uint32_t>> lists;
    int32_t vectorCount = 0;
    int32_t listCount = 0;
    bool ivfReady = false;
    std::string path;  // the vectors file: the cache's key

    // Empty when retrievalBin is empty or a read stopped with the voice build
    // worker (nothing printed), or when its vectors are unusable (a line on
    // standard error). Without usable list files the index is searched by
    // brute force.
    static std::shared_ptr<const RvcRetrievalIndex> load(const std::string& retrievalBin, const std::string& centroidsBin,
                                                         const std::string& assignBin);
    // The inverse-distance-weighted mean of the 8 nearest vectors.
    void search(const float* query, float* out, int nprobe) const;
};

// The list a vector's stored assignment puts it in: half rounds up, a value
// that lands outside 0..listCount-1 (or is not a number) puts it in none (-1).
int32_t assignedList(float assignment, int32_t listCount);
