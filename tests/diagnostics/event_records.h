/*
 * Turns plain values into one event record, and appends such records to a log of fixed size.
 */
#pragma once
// Building event records and logs the way the audio side fills them, for the
// diagnostics tests.
#include <cstring>
#include <initializer_list>
#include <string>

#include "engine/base/engine_event.h"

// args must not be longer than e.args; negative values keep their bits.
inline EngineEvent eventRecord(uint16_t code, std::initializer_list<int64_t> args = {}, const char* t1 = "",
                               const char* t2 = "", double r0 = 0, double r1 = 0, uint64_t seq = 1) {
    EngineEvent e;
    // Leaves unused arguments at 0 and a terminator after both texts, since strncpy below stops
    // one byte short of the end.
    std::memset(static_cast<void*>(&e), 0, sizeof e);
    e.code = code;
    e.seq = seq;
    size_t i = 0;
    for (int64_t a : args) e.args[i++] = uint64_t(a);
    // The doubles are stored as raw bits, not converted to integers.
    std::memcpy(&e.extra0, &r0, 8);
    std::memcpy(&e.extra1, &r1, 8);
    std::strncpy(e.text1, t1, sizeof e.text1 - 1);
    std::strncpy(e.text2, t2, sizeof e.text2 - 1);
    return e;
}

template <uint32_t N>
void addRecord(EngineEventLog<N>& log, uint16_t code, uint64_t seq, std::initializer_list<int64_t> args = {}) {
    // A full log keeps its first N records; later ones only raise dropped.
    if (log.count >= N) {
        ++log.dropped;
        return;
    }
    log.records[log.count++] = eventRecord(code, args, "", "", 0, 0, seq);
}
