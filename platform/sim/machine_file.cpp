#include "platform/sim/machine_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state_files.h"

namespace {

// Holds the cross-process machine lock for one read-modify-write.
class MachineLock {
public:
    MachineLock() : fd(lockStateFile(simPath("machine.lock"))) {}
    ~MachineLock() { unlockStateFile(fd); }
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
    struct stat st {};
    if (!readStateFile(path, out, &st)) return false;
    if (version) *version = stampOf(st);
    return true;
}

void writeAtomically(const std::string& path, const std::string& text) {
    if (!replaceStateFile(path, text)) throw SimRefusal("cannot write " + path + ": " + std::strerror(errno));
}

// The default machine is the user's or the source tree's file, not one of the
// sim root's: it is read wherever a link there leads.
nlohmann::json readDefaultMachine() {
    std::ifstream in(defaultMachinePath(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + defaultMachinePath());
    return nlohmann::json::parse(in);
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
