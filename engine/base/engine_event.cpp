/*
 * Fills one slot of a caller-owned record array, writing every field so nothing of an older record
 * shows through, and numbers it from the process-wide counter.
 */
#include "engine/base/engine_event.h"

std::atomic<uint64_t> engineEventSequence{0};

namespace {
void copyBoundedText(char* dst, size_t maxBytes, const char* src) noexcept {
    size_t n = 0;
    if (src) {
        while (n < maxBytes && src[n] != '\0') {
            dst[n] = src[n];
            ++n;
        }
    }
    // The limit leaves out the terminator: a 300-byte text1 keeps 255 bytes and its zero lands at
    // index 255.
    dst[n] = '\0';
}
}  // namespace

EngineEvent* pushEngineEventInto(uint32_t& count, uint32_t& dropped, EngineEvent* records, uint32_t capacity,
                                 uint16_t code, const uint64_t* args, size_t argCount, const char* text1,
                                 const char* text2) noexcept {
    if (count >= capacity) {
        ++dropped;
        return nullptr;
    }
    EngineEvent& e = records[count];
    ++count;
    e.code = code;
    // fetch_add returns the old value, so the first event gets 1; a refused push uses up no
    // number.
    e.seq = engineEventSequence.fetch_add(1, std::memory_order_relaxed) + 1;
    for (size_t i = 0; i < 10; ++i) e.args[i] = (i < argCount && args) ? args[i] : 0;
    e.extra0 = 0;
    e.extra1 = 0;
    copyBoundedText(e.text1, sizeof e.text1 - 1, text1);
    copyBoundedText(e.text2, sizeof e.text2 - 1, text2);
    return &e;
}
