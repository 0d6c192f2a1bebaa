#pragma once
// Fixed-size records of what happened on threads that must not print (the mix
// thread, the device thread, the ASIO host). A thread records into a log it
// owns; diagnostics read published copies and turn each record into a line.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>

struct EngineEvent {
    uint16_t code;      // 1 to 66; 0 is never recorded
    uint64_t seq;       // process-wide, 1 for the first event of the process
    uint64_t args[10];  // arguments not given are 0
    uint64_t extra0;    // filled by some writers after the push
    uint64_t extra1;
    char text1[256];  // at most 255 bytes and a terminator
    char text2[128];  // at most 127 bytes and a terminator
};
static_assert(sizeof(EngineEvent) == 496, "readers copy whole logs; the record size is fixed");

template <uint32_t N>
struct EngineEventLog {
    uint32_t count;    // records in use
    uint32_t dropped;  // pushes refused because the log was full
    EngineEvent records[N];
};

// Sequence numbers order records across every log of the process.
extern std::atomic<uint64_t> engineEventSequence;

// The capacity-independent push: a bounded copy, no allocation, safe on a
// real-time thread. Returns the new record, or null when the log is full.
EngineEvent* pushEngineEventInto(uint32_t& count, uint32_t& dropped, EngineEvent* records, uint32_t capacity,
                                 uint16_t code, const uint64_t* args, size_t argCount, const char* text1,
                                 const char* text2) noexcept;

// Appends one event; the caller may then fill extra0/extra1 of the returned
// record. A full log counts a drop and returns null.
template <uint32_t N>
EngineEvent* pushEngineEvent(EngineEventLog<N>& log, uint16_t code, std::initializer_list<uint64_t> args = {},
                             const char* text1 = nullptr, const char* text2 = nullptr) noexcept {
    return pushEngineEventInto(log.count, log.dropped, log.records, N, code, args.begin(), args.size(), text1,
                               text2);
}

template <uint32_t N>
void initEventLog(EngineEventLog<N>& log) noexcept {
    std::memset(static_cast<void*>(&log), 0, sizeof log);
}
inline void initEventLog2(EngineEventLog<2>& log) noexcept { initEventLog(log); }
inline void initEventLog3(EngineEventLog<3>& log) noexcept { initEventLog(log); }
inline void initEventLog4(EngineEventLog<4>& log) noexcept { initEventLog(log); }
inline void initEventLog24(EngineEventLog<24>& log) noexcept { initEventLog(log); }
