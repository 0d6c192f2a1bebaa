#include "platform/sim/sim_shared_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/sim/sim_root.h"

namespace {

// Where glibc's shm_open keeps its objects, one file per name.
constexpr const char* kSharedMemoryFolder = "/dev/shm";

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string simSharedMemoryPrefixFor(const std::string& simRootPath) {
    // FNV-1a: short, free of '/', and the same in every process.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : withoutTrailingSeparators(simRootPath)) hash = (hash ^ c) * 1099511628211ull;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "/vocari-%016llx-", static_cast<unsigned long long>(hash));
    return prefix;
}

std::string simSharedMemoryName(const std::string& suffix) { return simSharedMemoryPrefixFor(simRoot()) + suffix; }

void unlinkAllSimSharedMemoryOf(const std::string& simRootPath) {
    const std::string prefix = simSharedMemoryPrefixFor(simRootPath).substr(1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kSharedMemoryFolder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) ::shm_unlink(("/" + name).c_str());
    }
}
