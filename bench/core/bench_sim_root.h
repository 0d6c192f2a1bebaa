/*
 * Points VOCARI_SIM_ROOT at a fresh temp directory for the object's lifetime, so construct it
 * before anything reads that variable.
 */
#pragma once
// A private sim root for a benchmark's simulated machine, removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/sim/virtual_driver.h"

struct BenchSimRoot {
    BenchSimRoot() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("vocari-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(path);
        // The final 1 replaces a value inherited from the environment.
        setenv("VOCARI_SIM_ROOT", path.c_str(), 1);
    }
    ~BenchSimRoot() {
        releaseDriverSharedMemory();
        // With ec, a failed removal leaves files behind instead of throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};
