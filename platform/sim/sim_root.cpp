#include "platform/sim/sim_root.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Exit code of a process whose simulated machine has no usable folder.
constexpr int kUnusableSimRootExit = 1;

// Every service of the simulated machine keeps its state in the sim root, so
// a process that cannot write it cannot run at all: it says so in one line
// and ends, before any of those services fails half-way.
[[noreturn]] void refuseSimRoot(const std::string& root, const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: the simulated machine's folder %s cannot be used (%s); set VOCARI_SIM_ROOT to a writable folder\n",
                 program_invocation_short_name, root.c_str(), reason.c_str());
    std::fflush(stderr);
    _exit(kUnusableSimRootExit);
}

// The root itself is made for its user alone; the folders above it as usual.
bool makeFolder(const std::string& root, std::string& reason) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(root).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) {
        reason = ec.message();
        return false;
    }
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

// Another user's root (or one others may write, the default one sitting in
// the shared temporary folder) could hand this user's programs links and
// pipes in place of the machine's files, or read what they write there.
void makeUsable(const std::string& root) {
    std::string reason;
    if (!makeFolder(root, reason)) refuseSimRoot(root, reason);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) refuseSimRoot(root, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) refuseSimRoot(root, "not a folder");
    if (st.st_uid != ::geteuid()) refuseSimRoot(root, "owned by another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) refuseSimRoot(root, "other users may write in it");
    if (::access(root.c_str(), W_OK | X_OK) != 0) refuseSimRoot(root, std::strerror(errno));
}

}  // namespace

std::string simRootName() {
    std::string root;
    if (const char* env = std::getenv("VOCARI_SIM_ROOT"); env && *env) {
        root = env;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        root = std::string(run) + "/vocari-sim";
    } else {
        root = "/tmp/vocari-sim-" + std::to_string(getuid());
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string simRoot() {
    std::string root = simRootName();
    // Judged once per root and thread (the root is asked for on every access);
    // a folder removed later is made again, as it always was.
    thread_local std::string judged;
    if (root != judged) {
        makeUsable(root);
        judged = root;
    } else {
        std::string ignored;
        makeFolder(root, ignored);
    }
    return root;
}

std::string simPath(const std::string& relative) { return simRoot() + "/" + relative; }
