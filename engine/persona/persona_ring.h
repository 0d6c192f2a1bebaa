#pragma once
// A single-producer single-consumer ring of mono samples between the mix
// thread and a stage's conversion worker. Sized once; never allocates after.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class PersonaRing {
public:
    // Capacity is the smallest power of two not below `requested` (0 stays 0).
    explicit PersonaRing(uint64_t requested = 0);
    PersonaRing(const PersonaRing&) = delete;
    PersonaRing& operator=(const PersonaRing&) = delete;

    // Writer side: stores what fits and answers how many; the rest is the caller's to count.
    uint64_t write(const float* source, uint64_t n) noexcept;
    // Reader side: delivers at most n samples and answers how many.
    uint64_t read(float* destination, uint64_t n) noexcept;
    // Reader side: drops everything written so far.
    void discardAll() noexcept;
    // Reader side: drops up to n of the oldest samples; answers how many.
    uint64_t skip(uint64_t n) noexcept;
    // Reader side: drops everything written before `position` (a write
    // position the writer reported), keeping whatever came after it.
    void discardUpTo(uint64_t position) noexcept;
    // Writer side: samples written since the ring was made.
    uint64_t writePosition() const noexcept { return writePos.load(std::memory_order_relaxed); }
    // The fill once everything before `position` is dropped.
    uint64_t fillFrom(uint64_t position) const noexcept;

    uint64_t fill() const noexcept;
    uint64_t capacity() const noexcept { return capacity_; }

private:
    std::vector<float> storage;
    uint64_t capacity_ = 0;
    uint64_t mask = 0;
    // Positions only grow; each side publishes its own with release after copying.
    std::atomic<uint64_t> writePos{0};
    std::atomic<uint64_t> readPos{0};
};
