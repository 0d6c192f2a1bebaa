#include "platform/sim/fault_table.h"

#include <cstring>

void FaultTable::load(const std::vector<FailureSpec>& failures) {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<uint64_t, int64_t> next;
    for (const auto& f : failures) {
        auto it = remaining.find(f.serial);
        next[f.serial] = it != remaining.end() ? it->second : f.count;
    }
    remaining = std::move(next);
    entries = failures;
    armed.store(!entries.empty(), std::memory_order_relaxed);
}

HRESULT FaultTable::checkSlow(const char* call, const std::string& endpointId) {
    const char* method = std::strstr(call, "::");
    method = method ? method + 2 : call;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& f : entries) {
        if (f.call != call && f.call != method) continue;
        if (!f.endpoint.empty() && f.endpoint != endpointId) continue;
        int64_t& left = remaining[f.serial];
        if (left == 0) continue;
        if (left > 0) --left;
        return f.hr;
    }
    return S_OK;
}
