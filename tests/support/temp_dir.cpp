#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_shared_memory.h"

namespace {

// A test's simulated machine may have created shared memory for a sim root
// in this folder or below it (an engine's root is often a sub-folder).
void unlinkSharedMemoryOfRootsIn(const std::string& dir) {
    unlinkAllSimSharedMemoryOf(dir);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) unlinkAllSimSharedMemoryOf(it->path().string());
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vocari-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    // A machine still watching a root in here would write its file back.
    SimMachine::forgetCurrentUnder(dir);
    unlinkSharedMemoryOfRootsIn(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
