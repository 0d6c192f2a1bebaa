#include "platform/sim/driver_shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "common/file_size_signal.h"
#include "platform/sim/driver_config.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_shared_memory.h"
#include "platform/win/clock.h"

namespace {

constexpr size_t kPage = 4096;
constexpr uint64_t kWriteSlack = 512 * 1024;  // room for the largest placed write

size_t headerBytes() { return (sizeof(DriverSharedHeader) + kPage - 1) / kPage * kPage; }

uint64_t nextPowerOfTwo(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

uint64_t msToLaneBytes(uint32_t ms) { return uint64_t(ms) * kLaneRate / 1000 * kLaneFrameBytes; }

void initMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

void initialise(DriverSharedHeader* h, uint64_t capacity, const DriverConfig& c) {
    h->layoutVersion = kDriverLayoutVersion;
    h->laneCapacity = capacity;
    h->retentionBytes = msToLaneBytes(c.retentionMs);
    h->horizonBytes = msToLaneBytes(c.horizonMs);
    h->presentationDelayBytes = msToLaneBytes(c.presentationDelayMs);
    h->legacyMode = c.legacyMode ? 1 : 0;
    // The driver has been running since the machine started: lanes begin with
    // a full window of silence, so readers far behind are skipped from the start.
    int64_t now = qpcNow();
    h->clockBaseQpc = now;
    h->clockBaseFrames = int64_t((__int128)now * kLaneRate / kQpcFrequency);
    h->clockPpm = c.clockPpm;
    h->shortReplyBytes = c.shortReplyBytes;
    h->replyVersion = c.replyVersion;
    for (int i = 0; i < 4; ++i) h->requestError[i] = c.requestError[i];
    for (uint32_t b = 0; b < kLaneCount; ++b) h->lanes[laneIndex(LaneKind::Bus, b)].refusalStatus = c.busRefusal[b];
    for (auto& lane : h->lanes) {
        initMutex(&lane.writerLock);
        lane.counterEpoch = 1;
        lane.slotsAllowed = c.busSlots > kMaxBusSlots ? kMaxBusSlots : c.busSlots;
    }
}

// Why this thread's last open could not make the driver's memory.
thread_local std::string lastCreationFailure;

// A creator holds the driver lock from its shm_open to the magic word, so an
// object seen under the lock without the word was left by one that ended
// half-way (killed, or by a file size limit's signal before it was held): it
// is nobody's driver, and left in place it would stand for one for good.
bool halfMade(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (size_t(st.st_size) < headerBytes()) return true;
    void* p = ::mmap(nullptr, headerBytes(), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    const bool unmarked = static_cast<DriverSharedHeader*>(p)->magic.load(std::memory_order_acquire) == 0;
    ::munmap(p, headerBytes());
    return unmarked;
}

// A new object of `total` bytes, or -1 with nothing left behind and the
// system's reason noted. Sizing it counts against the file size limit, like
// the full disk it then stands for.
int createObject(const std::string& name, size_t total) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        lastCreationFailure = std::strerror(errno);
        return -1;
    }
    int sized;
    {
        FileSizeSignalHeld held;
        sized = ::ftruncate(fd, off_t(total));
    }
    if (sized != 0) {
        lastCreationFailure = std::strerror(errno);
        ::close(fd);
        ::shm_unlink(name.c_str());
        return -1;
    }
    return fd;
}

std::mutex cacheMutex;
std::map<std::string, std::weak_ptr<DriverMapping>>& cache() {
    static std::map<std::string, std::weak_ptr<DriverMapping>> m;
    return m;
}

}  // namespace

std::string driverSharedMemoryName() { return driverSharedMemoryNameFor(simRoot()); }

std::string driverSharedMemoryNameFor(const std::string& root) { return simSharedMemoryPrefixFor(root) + "driver"; }

DriverMapping::~DriverMapping() {
    if (head) ::munmap(head, bytes);
}

void DriverMapping::bringIn() {
    bool expected = false;
    if (broughtIn.compare_exchange_strong(expected, true)) ::madvise(head, bytes, MADV_POPULATE_WRITE);
}

uint8_t* DriverMapping::laneData(uint32_t index) const {
    return reinterpret_cast<uint8_t*>(head) + headerBytes() + size_t(index) * head->laneCapacity;
}

std::shared_ptr<DriverMapping> DriverMapping::open(bool create) {
    std::string name = driverSharedMemoryName();
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (auto cached = cache()[name].lock(); cached && !cached->head->removed.load()) return cached;

    return withSimFileLock("driver.lock", [&]() -> std::shared_ptr<DriverMapping> {
        lastCreationFailure.clear();
        int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 && halfMade(fd)) {
            ::close(fd);
            ::shm_unlink(name.c_str());
            fd = -1;
            errno = ENOENT;
        }
        bool fresh = false;
        DriverConfig config;
        uint64_t capacity = 0;
        if (fd < 0) {
            if (!create || errno != ENOENT) return nullptr;
            config = loadDriverStateUnlocked();
            capacity = nextPowerOfTwo(msToLaneBytes(config.retentionMs) + msToLaneBytes(config.horizonMs) + kWriteSlack);
            fd = createObject(name, headerBytes() + 2 * kLaneCount * capacity);
            if (fd < 0) return nullptr;
            fresh = true;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || size_t(st.st_size) < headerBytes()) {
            ::close(fd);
            return nullptr;
        }
        void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) return nullptr;
        auto mapping = std::shared_ptr<DriverMapping>(new DriverMapping());
        mapping->head = static_cast<DriverSharedHeader*>(p);
        mapping->bytes = size_t(st.st_size);
        if (fresh) {
            initialise(mapping->head, capacity, config);
            mapping->head->magic.store(kDriverMagic, std::memory_order_release);
        } else if (mapping->head->magic.load(std::memory_order_acquire) != kDriverMagic ||
                   mapping->head->layoutVersion != kDriverLayoutVersion || mapping->head->removed.load()) {
            return nullptr;
        }
        cache()[name] = mapping;
        return mapping;
    });
}

std::string DriverMapping::creationFailure() { return lastCreationFailure; }

void DriverMapping::destroy() {
    std::string name = driverSharedMemoryName();
    if (auto m = open(false)) m->head->removed.store(1);
    std::lock_guard<std::mutex> lock(cacheMutex);
    withSimFileLock("driver.lock", [&] { ::shm_unlink(name.c_str()); });
    cache().erase(name);
}
