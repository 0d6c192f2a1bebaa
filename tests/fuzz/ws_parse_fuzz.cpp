// Feeds arbitrary bytes to the two parsers that see a connection before any
// request does: the upgrade request's judgement, and the frame reader taking
// the bytes as a stream split into reads of varying size. No input may crash,
// hang, leak, or make the reader hold more memory than the bytes it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/server/ws_frames.h"
#include "engine/server/ws_handshake.h"

namespace {
void judgeAsUpgradeRequest(std::string_view bytes) {
    const HandshakeJudgement judged = judgeHandshakeRequest(bytes.substr(0, kHandshakeRequestLimit));
    if (judged.verdict == HandshakeJudgement::Upgrade && webSocketAcceptKey(judged.key).size() != 28) __builtin_trap();
}

void readAsFrames(std::string_view stream, size_t readSize) {
    size_t at = 0;
    const ByteSource source = [&](char* buffer, int length) {
        const size_t n = std::min({stream.size() - at, readSize, size_t(length)});
        std::copy_n(stream.data() + at, n, buffer);
        at += n;
        return int(n);
    };
    std::string payload;
    while (readFrame(source, payload) >= 0) {
        if (payload.size() > stream.size()) __builtin_trap();
        payload.clear();
    }
}

void decodeLeadingHeader(const uint8_t* data, size_t size) {
    if (size < 2 || size < frameHeaderSize(data[1])) return;
    const FrameHeader header = decodeFrameHeader(data);
    const std::string refusal = frameRefusal(header);
    if (header.opcode >= kOpClose && !header.fin && refusal.empty()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    judgeAsUpgradeRequest(bytes);
    decodeLeadingHeader(data, size);
    // The first byte picks the read size, so frames cut across reads are fuzzed too.
    if (size > 0) readAsFrames(bytes.substr(1), 1 + data[0] % 32);
    return 0;
}
