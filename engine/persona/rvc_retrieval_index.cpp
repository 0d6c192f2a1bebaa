#include "engine/persona/rvc_retrieval_index.h"

#include <algorithm>

#include "engine/base/console_line.h"
#include "engine/persona/matrix_file.h"

namespace {

constexpr int kNeighbours = 8;
constexpr int kMostProbes = 64;

float squaredDistance(const float* a, const float* b) {
    float sum = 0.0f;
    for (int j = 0; j < RvcRetrievalIndex::kDims; ++j) {
        const float d = a[j] - b[j];
        sum += d * d;
    }
    return sum;
}

// A best-k list kept sorted by distance; equal distances keep arrival order.
struct BestList {
    float distance[kMostProbes];
    uint32_t row[kMostProbes];
    int size;
    explicit BestList(int k) : size(k) {
        std::fill(distance, distance + k, 1e30f);
        std::fill(row, row + k, 0u);
    }
    void offer(float d, uint32_t r) {
        if (!(d < distance[size - 1])) return;
        int at = size - 1;
        while (at > 0 && distance[at - 1] > d) {
            distance[at] = distance[at - 1];
            row[at] = row[at - 1];
            --at;
        }
        distance[at] = d;
        row[at] = r;
    }
};

// A read whose refusal of the file is printed as the reader's own line. A read
// stopped by the worker is no fault of the file: the build's stop is reported
// where the build is.
MatrixRead readMatrix(const std::string& path, const MatrixShape& shape, std::vector<float>& values) {
    MatrixRead read = readMatrixFile(path, shape, values);
    if (!read.failure.empty() && read.outcome != MatrixRead::stopped) printErrLine(read.failure);
    return read;
}

bool stopped(const MatrixRead& read) { return read.outcome == MatrixRead::stopped; }

}  // namespace

int32_t assignedList(float assignment, int32_t listCount) {
    const float shifted = assignment + 0.5f;
    // Truncation toward zero takes (-1, 0) to list 0; anything else outside
    // the lists, NaN included, must not reach the integer conversion.
    if (!(shifted > -1.0f) || !(shifted < float(listCount))) return -1;
    const int32_t list = int32_t(shifted);
    return list < listCount ? list : -1;
}

std::shared_ptr<const RvcRetrievalIndex> RvcRetrievalIndex::load(const std::string& retrievalBin,
                                                                 const std::string& centroidsBin,
                                                                 const std::string& assignBin) {
    if (retrievalBin.empty()) return nullptr;
    auto index = std::make_shared<RvcRetrievalIndex>();
    index->path = retrievalBin;
    const MatrixRead vectors = readMatrix(retrievalBin, {0, kDims}, index->vectors);
    if (stopped(vectors)) return nullptr;
    if (!vectors) {
        printErrLine("[RvcSession] retrieval index unavailable: " + shownWithSize(retrievalBin, vectors) +
                     " \u2014 Character disabled for this voice");
        return nullptr;
    }
    const int32_t rows = vectors.rows;
    index->vectorCount = rows;
    if (centroidsBin.empty() || assignBin.empty()) return index;
    const MatrixRead centroids = readMatrix(centroidsBin, {0, kDims}, index->centroids);
    std::vector<float> assignments;
    const MatrixRead assigned = centroids ? readMatrix(assignBin, {rows, 0}, assignments) : MatrixRead{};
    // Nor is a stop a reason to search by brute force: that index would be
    // cached under the vectors' path as if its lists were unusable.
    if (stopped(centroids) || stopped(assigned)) return nullptr;
    if (!centroids || !assigned) {
        index->centroids.clear();
        return index;
    }
    const int32_t centroidRows = centroids.rows;
    index->listCount = centroidRows;
    index->lists.assign(size_t(centroidRows), {});
    for (int32_t i = 0; i < rows; ++i) {
        const int32_t list = assignedList(assignments[size_t(i)], centroidRows);
        if (list >= 0) index->lists[size_t(list)].push_back(uint32_t(i));
    }
    index->ivfReady = true;
    return index;
}

void RvcRetrievalIndex::search(const float* query, float* out, int nprobe) const {
    BestList best(kNeighbours);
    if (!ivfReady) {
        for (int32_t r = 0; r < vectorCount; ++r)
            best.offer(squaredDistance(query, &vectors[size_t(r) * kDims]), uint32_t(r));
    } else {
        const int probes = std::min({listCount, nprobe, kMostProbes});
        if (probes >= 1) {
            BestList nearest(probes);
            for (int32_t c = 0; c < listCount; ++c)
                nearest.offer(squaredDistance(query, &centroids[size_t(c) * kDims]), uint32_t(c));
            for (int p = 0; p < probes; ++p) {
                if (nearest.distance[p] >= 1e30f) break;  // unfilled: no centroid behind it
                for (uint32_t r : lists[nearest.row[p]]) best.offer(squaredDistance(query, &vectors[size_t(r) * kDims]), r);
            }
        }
    }
    float weights[kNeighbours];
    float total = 0.0f;
    for (int k = 0; k < kNeighbours; ++k) total += weights[k] = 1.0f / std::max(best.distance[k], 1e-8f);
    for (int j = 0; j < kDims; ++j) {
        float sum = 0.0f;
        for (int k = 0; k < kNeighbours; ++k)
            sum += vectorCount > 0 ? weights[k] * vectors[size_t(best.row[k]) * kDims + j] : 0.0f;
        out[j] = sum / total;
    }
}
