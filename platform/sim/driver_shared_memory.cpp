/*
 * Creates, checks and maps the memory object that holds the simulated driver's header and lane
 * rings. An open tries a per-process cache first; on a miss it takes the "driver.lock" file lock
 * and maps the object at the name, or builds one from the stored configuration if the name is
 * absent and creation was asked for. Reasons for failure collect in a thread-local record that is
 * cleared after each cache miss. Both open and destroy take cacheMutex before the file lock, and
 * that order must be kept.
 */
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

#include "platform/sim/driver_config.h"
#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_shared_memory.h"
#include "platform/win/clock.h"

namespace {

constexpr size_t kPage = 4096;
constexpr uint64_t kWriteSlack = 512 * 1024;  // room for the largest placed write

// Rounds the header up to whole pages so that the first lane starts on a page boundary; a header
// of 5000 bytes would take 8192.
size_t headerBytes() { return (sizeof(DriverSharedHeader) + kPage - 1) / kPage * kPage; }

// Smallest power of two not below v: 5 gives 8, 8 stays 8, 0 gives 1. v must not exceed 2^63, or p
// would wrap to zero.
uint64_t nextPowerOfTwo(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// Divides down to whole frames before scaling to bytes, so the result never splits a frame: 10 ms
// is 480 frames, or 3840 bytes of stereo float.
uint64_t msToLaneBytes(uint32_t ms) { return uint64_t(ms) * kLaneRate / 1000 * kLaneFrameBytes; }

void initMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // If a process dies holding the lock, the next locker gets EOWNERDEAD instead of waiting
    // forever, and must mark the mutex consistent before unlocking it.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

// Writes only some of the fields; those it leaves alone, such as writeEnd, slotOwner and removed,
// rely on the new object's memory reading as zero.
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
    // The product needs 128 bits: at 10 MHz, now * 48000 would pass the 64-bit limit after about
    // 222 days of clock time.
    h->clockBaseFrames = int64_t((__int128)now * kLaneRate / kQpcFrequency);
    h->clockPpm = c.clockPpm;
    h->shortReplyBytes = c.shortReplyBytes;
    h->replyVersion = c.replyVersion;
    for (int i = 0; i < 4; ++i) h->requestError[i] = c.requestError[i];
    for (uint32_t b = 0; b < kLaneCount; ++b) h->lanes[laneIndex(LaneKind::Bus, b)].refusalStatus = c.busRefusal[b];
    for (auto& lane : h->lanes) {
        initMutex(&lane.writerLock);
        lane.counterEpoch = 1;
        // Capped because slotOwner has only kMaxBusSlots entries: a configured 12 becomes 8.
        lane.slotsAllowed = c.busSlots > kMaxBusSlots ? kMaxBusSlots : c.busSlots;
    }
}

// Why this thread's last open found no driver it could use.
thread_local DriverMapping::Failure lastFailure;

// A new object of `total` bytes, named only once its header is written and
// marked, mapped into this process; null with the system's reason noted.
DriverSharedHeader* createObject(const std::string& name, size_t total, uint64_t capacity, const DriverConfig& config) {
    // Kept outside the callback because the mapping outlives it: it is returned on success and
    // unmapped below on failure.
    void* mapped = MAP_FAILED;
    const int fd = createSimSharedObject(name, total, [&](int made) {
        mapped = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, made, 0);
        if (mapped == MAP_FAILED) return false;
        auto* head = static_cast<DriverSharedHeader*>(mapped);
        initialise(head, capacity, config);
        // Pairs with the acquire load in layoutMismatch: whoever sees the magic also sees the
        // header fields written before it.
        head->magic.store(kDriverMagic, std::memory_order_release);
        return true;
    });
    if (fd >= 0) {
        ::close(fd);
        return static_cast<DriverSharedHeader*>(mapped);
    }
    // Saved before munmap can overwrite it.
    const int error = errno;
    if (mapped != MAP_FAILED) ::munmap(mapped, total);
    // EEXIST is left unrecorded, which tells open to map the object that took the name.
    if (error != EEXIST) lastFailure = {DriverMapping::Failure::NotMade, std::strerror(error)};
    return nullptr;
}

// Why this user's object of `size` bytes holds no driver of this layout; empty when it does.
std::string layoutMismatch(const DriverSharedHeader& head, off_t size) {
    if (head.magic.load(std::memory_order_acquire) != kDriverMagic) return "it holds no driver";
    if (head.layoutVersion != kDriverLayoutVersion)
        return "it holds a driver of layout " + std::to_string(head.layoutVersion) + ", not " +
               std::to_string(kDriverLayoutVersion);
    const uint64_t capacity = head.laneCapacity;
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4 and is
    // refused. The upper bound keeps the size computed below from overflowing.
    if (capacity == 0 || (capacity & (capacity - 1)) != 0 || capacity > (uint64_t(1) << 40))
        return "its lanes are of no size a driver makes";
    return sharedObjectSizeMismatch(size, {headerBytes() + 2 * kLaneCount * size_t(capacity)});
}

// The existing object at name mapped whole, or null: absent, or refused (the
// failure noted). Its header is read only once the object is known to be
// this user's own, of no one else's use and large enough for a header.
DriverSharedHeader* mapExisting(const std::string& name, size_t& bytes, bool& absent) {
    std::string refusal;
    const int fd = openSimSharedObject(name, O_RDWR, {headerBytes(), true}, refusal);
    // Only a plain ENOENT counts as absent. Any other failure is recorded and keeps open from
    // creating an object.
    absent = fd < 0 && refusal.empty() && errno == ENOENT;
    if (fd < 0) {
        if (!absent) lastFailure = {DriverMapping::Failure::Refused, refusal.empty() ? std::strerror(errno) : refusal};
        return nullptr;
    }
    struct stat st {};
    ::fstat(fd, &st);
    // Maps the object's actual size, since the lanes follow the header. The mapping outlives the
    // descriptor.
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        lastFailure = {DriverMapping::Failure::NotMade, std::strerror(errno)};
        return nullptr;
    }
    auto* head = static_cast<DriverSharedHeader*>(p);
    if (const std::string why = layoutMismatch(*head, st.st_size); !why.empty()) {
        ::munmap(p, size_t(st.st_size));
        lastFailure = {DriverMapping::Failure::Refused, sharedObjectRefusal(name, why)};
        return nullptr;
    }
    bytes = size_t(st.st_size);
    return head;
}

std::mutex cacheMutex;
// Weak pointers let the last user unmap the memory; keys are names because the sim root decides
// which driver is meant.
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
    // Only the first caller populates; others return at once, perhaps before it has finished. If
    // the kernel refuses the advice, pages still arrive on first touch.
    if (broughtIn.compare_exchange_strong(expected, true)) ::madvise(head, bytes, MADV_POPULATE_WRITE);
}

// Lanes lie back to back after the header: with 1 MiB lanes, lane 2 starts 2 MiB past it. The
// index is not checked.
uint8_t* DriverMapping::laneData(uint32_t index) const {
    return reinterpret_cast<uint8_t*>(head) + headerBytes() + size_t(index) * head->laneCapacity;
}

std::shared_ptr<DriverMapping> DriverMapping::open(bool create) {
    std::string name = driverSharedMemoryName();
    std::lock_guard<std::mutex> lock(cacheMutex);
    // A cached mapping marked removed is passed over, so a driver installed again under the same
    // name gets mapped afresh.
    if (auto cached = cache()[name].lock(); cached && !cached->head->removed.load()) return cached;
    lastFailure = {};
    try {
        // Held across lookup and creation so that no other process taking this lock creates or
        // unlinks the object in between.
        return withSimFileLock("driver.lock", [&]() -> std::shared_ptr<DriverMapping> {
            size_t bytes = 0;
            bool absent = false;
            DriverSharedHeader* head = mapExisting(name, bytes, absent);
            if (!head && absent && create) {
                const DriverConfig config = loadDriverState();
                // For example, 1000 ms each of retention and horizon need 384000 + 384000 + 524288
                // = 1292288 bytes, giving lanes of 2097152.
                const uint64_t capacity =
                    nextPowerOfTwo(msToLaneBytes(config.retentionMs) + msToLaneBytes(config.horizonMs) + kWriteSlack);
                bytes = headerBytes() + 2 * kLaneCount * capacity;
                head = createObject(name, bytes, capacity, config);
                // Something was put at the name meanwhile: it is judged as any other.
                if (!head && lastFailure.kind == Failure::None) head = mapExisting(name, bytes, absent);
            }
            if (!head) return nullptr;
            auto mapping = std::shared_ptr<DriverMapping>(new DriverMapping());
            mapping->head = head;
            mapping->bytes = bytes;
            // The mapping object already owns the memory here, so returning null unmaps it.
            if (head->removed.load()) return nullptr;
            cache()[name] = mapping;
            return mapping;
        });
    } catch (const SimRefusal& refused) {
        lastFailure = {Failure::Refused, refused.what()};
        return nullptr;
    }
}

DriverMapping::Failure DriverMapping::failure() { return lastFailure; }

void DriverMapping::destroy() {
    std::string name = driverSharedMemoryName();
    // Processes that have the object mapped keep it after the unlink, so the flag is what tells
    // them. This open must finish before cacheMutex is locked below, because it locks the same
    // non-recursive mutex.
    if (auto m = open(false)) m->head->removed.store(1);
    std::lock_guard<std::mutex> lock(cacheMutex);
    withSimFileLock("driver.lock", [&] { ::shm_unlink(name.c_str()); });
    cache().erase(name);
}
