/*
 * Keeps one parsed machine description per process and returns copies of single sections, parsing
 * again only when the sim root or the file's stamp differs from the cached one.
 */
#include "platform/sim/machine_section_cache.h"

#include <mutex>

#include "platform/sim/machine_file.h"
#include "platform/sim/sim_root.h"

namespace {
struct Cache {
    std::mutex mutex;
    std::string root;
    MachineFileStamp stamp;
    bool loaded = false;
    nlohmann::json machine;
};

Cache& cache() {
    static Cache c;
    return c;
}
}  // namespace

nlohmann::json machineSection(const std::string& name) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const std::string root = simRoot();
    const MachineFileStamp stamp = machineFileStamp();
    if (!c.loaded || root != c.root || !(stamp == c.stamp)) {
        MachineFileStamp version;
        c.machine = loadMachineJson(&version);
        // Taken from the version really parsed, since the file may have been replaced after the
        // stamp above.
        c.stamp = version;
        c.root = root;
        c.loaded = true;
    }
    auto it = c.machine.find(name);
    return it == c.machine.end() ? nlohmann::json() : *it;
}
