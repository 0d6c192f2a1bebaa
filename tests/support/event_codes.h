#pragma once
// The codes of an event log's records in the order they were pushed, for
// comparing what a path left in its log with the events it should leave.
#include <cstdint>
#include <vector>

#include "engine/base/engine_event.h"

template <uint32_t N>
std::vector<uint16_t> eventCodes(const EngineEventLog<N>& log) {
    std::vector<uint16_t> codes;
    for (uint32_t i = 0; i < log.count; ++i) codes.push_back(log.records[i].code);
    return codes;
}
