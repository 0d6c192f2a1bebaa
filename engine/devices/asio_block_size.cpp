// The buffer size the host asks a driver for: the driver's preferred size when
// the engine can stage it (1 to 8192 frames), otherwise the nearest size the
// driver offers.
#include <algorithm>

#include "engine/devices/asio_engine.h"

namespace {
constexpr int64_t kLargestBlock = 8192;

bool stageable(int64_t size) { return size >= 1 && size <= kLargestBlock; }
}  // namespace

int32_t AsioEngine::chooseBlockSize(int32_t minSize, int32_t maxSize, int32_t preferredSize, int32_t granularity) {
    if (stageable(preferredSize)) return preferredSize;
    if (minSize < 1 || maxSize < minSize) return 0;
    std::vector<int64_t> offered;
    if (granularity == -1) {
        // Powers of two times the minimum.
        for (int64_t size = minSize; size <= maxSize && size <= kLargestBlock; size *= 2) offered.push_back(size);
    } else if (granularity > 0) {
        offered.push_back(minSize);
        const int64_t top = std::min<int64_t>(maxSize, kLargestBlock);
        if (top >= minSize) offered.push_back(minSize + (top - minSize) / granularity * int64_t(granularity));
    } else {
        offered = {minSize, maxSize};
    }
    std::erase_if(offered, [](int64_t size) { return !stageable(size); });
    if (offered.empty()) return 0;
    const auto [smallest, largest] = std::minmax_element(offered.begin(), offered.end());
    return int32_t(preferredSize > kLargestBlock ? *largest : *smallest);
}
