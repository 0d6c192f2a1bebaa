#pragma once
// A record that one writer publishes and any thread reads without a lock: the
// version word is odd while the writer copies, and a reader keeps a copy only
// when it saw the same even version before and after.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The payload is held as atomic words, so a reader racing the writer makes a
// defined, sanitizer-quiet access and merely refuses the torn copy.
template <class T>
struct VersionedSnapshot {
    static_assert(std::is_trivially_copyable_v<T>, "snapshots copy records byte for byte");
    static_assert(sizeof(T) % 8 == 0, "the payload is copied in 64-bit words");
    static constexpr size_t kWords = sizeof(T) / 8;

    std::atomic<uint64_t> version{0};
    std::array<std::atomic<uint64_t>, kWords> words{};  // zero at construction
};

// Writer side (one thread per snapshot): odd, copy, even.
template <class T>
void publishSnapshot(VersionedSnapshot<T>& snap, const T& record) noexcept {
    const uint64_t v = snap.version.load(std::memory_order_relaxed);
    snap.version.store(v + 1, std::memory_order_relaxed);
    // Each word is stored with release, so a reader that sees any new word
    // also sees the odd version stored before it.
    const unsigned char* src = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 0; i < VersionedSnapshot<T>::kWords; ++i) {
        uint64_t w;
        std::memcpy(&w, src + i * 8, 8);
        snap.words[i].store(w, std::memory_order_release);
    }
    snap.version.store(v + 2, std::memory_order_release);
}

// Reader side: true when `out` holds a whole record whose version is even,
// unchanged across the copy and different from `lastAccepted` (which is then
// advanced). Otherwise `out` may hold a torn copy and must be ignored.
template <class T>
bool readSnapshot(const VersionedSnapshot<T>& snap, T& out, uint64_t& lastAccepted) noexcept {
    const uint64_t before = snap.version.load(std::memory_order_acquire);
    if (before & 1u) return false;
    unsigned char* dst = reinterpret_cast<unsigned char*>(&out);
    for (size_t i = 0; i < VersionedSnapshot<T>::kWords; ++i) {
        const uint64_t w = snap.words[i].load(std::memory_order_acquire);
        std::memcpy(dst + i * 8, &w, 8);
    }
    const uint64_t after = snap.version.load(std::memory_order_relaxed);
    if (after != before || before == lastAccepted) return false;
    lastAccepted = before;
    return true;
}
