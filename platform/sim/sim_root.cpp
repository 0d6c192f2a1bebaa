#include "platform/sim/sim_root.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

std::string simRoot() {
    std::string root;
    if (const char* env = std::getenv("VOCARI_SIM_ROOT"); env && *env) {
        root = env;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        root = std::string(run) + "/vocari-sim";
    } else {
        root = "/tmp/vocari-sim-" + std::to_string(getuid());
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    return root;
}

std::string simPath(const std::string& relative) { return simRoot() + "/" + relative; }

std::string simKernelObjectPath(const std::string& name) {
    std::string dir = simPath("kobj");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir + "/" + name;
}
