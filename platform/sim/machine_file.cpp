#include "platform/sim/machine_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/sim/sim_root.h"

namespace {

// Holds the cross-process machine lock for one read-modify-write.
class MachineLock {
public:
    MachineLock() {
        fd = open(simPath("machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~MachineLock() {
        if (fd >= 0) close(fd);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd = -1;
};

bool readText(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

void writeAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw std::runtime_error("cannot replace " + path);
    }
}

nlohmann::json readDefaultMachine() {
    std::string text;
    if (!readText(defaultMachinePath(), text)) throw std::runtime_error("cannot read " + defaultMachinePath());
    return nlohmann::json::parse(text);
}

// Caller holds the machine lock.
nlohmann::json loadLocked() {
    std::string text;
    if (readText(machineFilePath(), text)) return nlohmann::json::parse(text);
    nlohmann::json doc = readDefaultMachine();
    writeAtomically(machineFilePath(), doc.dump(2) + "\n");
    return doc;
}

}  // namespace

std::string machineFilePath() { return simPath("machine.json"); }

std::string defaultMachinePath() {
    if (const char* env = std::getenv("VOCARI_DEFAULT_MACHINE"); env && *env) return env;
    return std::string(VOCARI_SOURCE_DIR) + "/platform/sim/machines/default.json";
}

nlohmann::json loadMachineJson() {
    std::string text;
    if (readText(machineFilePath(), text)) {
        auto doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_discarded()) return doc;
    }
    MachineLock lock;
    return loadLocked();
}

void updateMachineJson(const std::function<void(nlohmann::json&)>& change) {
    MachineLock lock;
    nlohmann::json doc = loadLocked();
    change(doc);
    writeAtomically(machineFilePath(), doc.dump(2) + "\n");
}

MachineFileStamp machineFileStamp() {
    struct stat st {};
    if (stat(machineFilePath().c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
            static_cast<int64_t>(st.st_size)};
}
