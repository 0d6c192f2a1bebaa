#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "platform/sim/virtual_driver.h"

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vocari-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    // A test's simulated machine may have started the virtual driver in this folder.
    releaseDriverSharedMemoryOf(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
