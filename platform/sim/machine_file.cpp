#include "platform/sim/machine_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

MachineFileStamp stampOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
            static_cast<int64_t>(st.st_size)};
}

// The text of a file and, when asked, the identity of the very version read
// (a writer may replace the file a moment later).
bool readText(const std::string& path, std::string& out, MachineFileStamp* version = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    out.clear();
    char buf[16384];
    for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (ok && version) *version = stampOf(st);
    return ok;
}

// A writer killed between writing its temporary copy and the rename leaves
// "machine.json.tmp.<pid>" behind; the next writer (holding the lock) clears
// those whose process is gone.
void sweepStaleTemporaries(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string stem = file.filename().string() + ".tmp.";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(stem, 0) != 0) continue;
        std::string digits = name.substr(stem.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
    }
}

void writeAtomically(const std::string& path, const std::string& text) {
    sweepStaleTemporaries(path);
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            unlink(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp);
        }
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

// A description is one JSON object; anything else (a truncated file, say)
// is discarded.
nlohmann::json parseDescription(const std::string& text) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_object() ? doc : nlohmann::json(nlohmann::json::value_t::discarded);
}

// Caller holds the machine lock.
nlohmann::json loadLocked(MachineFileStamp* version = nullptr) {
    std::string text;
    if (readText(machineFilePath(), text, version)) {
        auto doc = parseDescription(text);
        if (doc.is_discarded())
            throw std::runtime_error(machineFilePath() +
                                     " is not a valid machine description; vocari-sim reset starts again from the "
                                     "default machine");
        return doc;
    }
    nlohmann::json doc = readDefaultMachine();
    writeAtomically(machineFilePath(), doc.dump(2) + "\n");
    if (version) *version = machineFileStamp();  // no other writer while the lock is held
    return doc;
}

}  // namespace

std::string machineFilePath() { return simPath("machine.json"); }

std::string defaultMachinePath() {
    if (const char* env = std::getenv("VOCARI_DEFAULT_MACHINE"); env && *env) return env;
    return std::string(VOCARI_SOURCE_DIR) + "/platform/sim/machines/default.json";
}

nlohmann::json loadMachineJson(MachineFileStamp* version) {
    std::string text;
    if (readText(machineFilePath(), text, version)) {
        auto doc = parseDescription(text);
        if (!doc.is_discarded()) return doc;
    }
    MachineLock lock;
    return loadLocked(version);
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
    return stampOf(st);
}
