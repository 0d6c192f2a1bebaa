/*
 * These tests pin down how WebSocket frames are read, written, decoded and refused. Socket tests
 * put raw bytes on the peer end and check what wsRecv or writeFrame does at the server end, while
 * the readFrame tests feed bytes from memory so that the size of each read can be chosen. Wherever
 * a whole large frame has to get across, one side runs on a second thread, which must be joined
 * before its results are checked and before the socket pair goes away. The refusal tests also look
 * at what is still unread afterwards, because a refused payload must not be consumed.
 */
#include "engine/server/ws_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sys/socket.h>
#include <thread>

#include "tests/server/socket_pair.h"
#include "tests/support/ws_test_client.h"

namespace ws_frames_test {

namespace {
// The letters repeat every 23 bytes, from 'a' to 'w', a period that lines up with neither the
// 4-byte mask nor a read size that is a power of two. Losing one 4096-byte piece would shift the
// text by two letters (4096 = 178 * 23 + 2), so the comparison would notice.
std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

// Serves `bytes` at most `chunk` at a time, then the end of the stream.
ByteSource memorySource(const std::string& bytes, size_t chunk) {
    // The position lives on the heap because a ByteSource may be copied, and all copies must go on
    // from the same place. The bytes themselves are held by reference, so the string has to
    // outlive the source.
    auto at = std::make_shared<size_t>(0);
    return [&bytes, chunk, at](char* buffer, int length) {
        // Once all bytes are served this comes to 0, which the reader takes as the end of the
        // stream.
        const size_t n = std::min({bytes.size() - *at, chunk, size_t(length)});
        std::copy_n(bytes.data() + *at, n, buffer);
        *at += n;
        return int(n);
    };
}

std::string bigEndianBytes(uint64_t value, int count) {
    std::string bytes;
    // Goes from the highest byte down, and the cast keeps the low 8 bits of each shifted value.
    // 70000 in 8 bytes gives 00 00 00 00 00 01 11 70.
    for (int shift = (count - 1) * 8; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
    return bytes;
}

// The peer writes on its own thread, so frames larger than the socket buffer
// can be read while they are still being written.
void writeFromPeer(const SocketPair& pair, const std::string& bytes, std::thread& writer) {
    // The bytes are copied into the thread but the pair is only referenced, so the caller must
    // join the writer while the pair still exists.
    writer = std::thread([&pair, bytes] { pair.writePeer(bytes); });
}
}  // namespace

// The sizes sit on both sides of each change of length form: 125 is the last that fits the second
// header byte, 126 to 65535 take a 16-bit length, and 65536 is the first to need 64 bits.
TEST(WsRecv, ReadsEveryLengthFormMaskedOrNot) {
    struct Case {
        int opcode;
        size_t size;
        bool masked;
    } cases[] = {
        {1, 0, true},   {1, 125, true}, {1, 126, true}, {1, 65535, true}, {1, 65536, true},
        {1, 125, false}, {9, 4, true},  {2, 300, true}, {0, 10, true},
        // Several read chunks: the mask must carry on across them.
        {1, 200003, true},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        const std::string payload = patterned(c.size);
        std::thread writer;
        writeFromPeer(pair, encodeClientFrame(c.opcode, payload, c.masked), writer);
        std::string got;
        EXPECT_EQ(wsRecv(pair.server, got), c.opcode) << c.size;
        EXPECT_EQ(got, payload) << c.size << (c.masked ? " masked" : " unmasked");
        // Needed in every round, since destroying a thread that is still joinable ends the whole
        // program.
        writer.join();
    }
}

TEST(WsRecv, ReadsAPayloadOfExactlyTheLimit) {
    SocketPair pair;
    const std::string payload = patterned(kMaxFramePayload);
    std::thread writer;
    writeFromPeer(pair, encodeClientFrame(1, payload), writer);
    std::string got;
    EXPECT_EQ(wsRecv(pair.server, got), 1);
    // Compared as a plain bool, so a mismatch does not print two 64 MiB strings.
    EXPECT_TRUE(got == payload);
    writer.join();
}

TEST(WsRecv, RefusesAPayloadOverTheLimitWithoutReadingIt) {
    SocketPair pair;
    // Only the header of the oversized frame, then bytes that must stay unread.
    std::string header = encodeClientFrame(1, "", false);
    // Replaces the zero length of the empty frame with 127, the marker for a 64-bit length, and
    // leaves the mask bit clear. The eight length bytes appended below complete a ten-byte header.
    header[1] = 127;
    const uint64_t length = kMaxFramePayload + 1;
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
    pair.writePeer(header + "rest");
    testing::internal::CaptureStdout();
    std::string got;
    EXPECT_EQ(wsRecv(pair.server, got), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[wire] dropped a client: a message of 67108865 bytes is over the 67108864-byte limit\n");
    char rest[4];
    // Getting exactly these four bytes next shows that wsRecv stopped right after the header.
    EXPECT_TRUE(recvAll(pair.server, rest, 4));
    EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST(WsRecv, CutOffFramesFail) {
    const std::string frame = encodeClientFrame(1, patterned(300));
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, frame.size() - 1}) {
        SocketPair pair;
        // After the cut the sending side is shut down, so the reader meets the end of the stream
        // instead of waiting for more. A cut of 0 sends nothing, 1 splits the first two bytes, 3
        // splits the 16-bit length, and the last one lacks a single payload byte.
        pair.writePeer(frame.substr(0, cut));
        ::shutdown(pair.peer, SHUT_WR);
        std::string got;
        EXPECT_EQ(wsRecv(pair.server, got), -1) << cut;
    }
}

TEST(WriteFrame, UsesTheShortestLengthForm) {
    struct Case {
        size_t size;
        // Headers containing a zero byte are built with an explicit length, because a plain
        // literal would end at that byte.
        std::string header;
    } cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        const std::string payload = patterned(c.size);
        std::string got;
        // Reads at the same time as the write below, so a frame larger than the socket buffer
        // cannot block it.
        std::thread reader([&] { got = pair.readPeerExact(c.header.size() + c.size); });
        EXPECT_TRUE(writeFrame(pair.server, kOpText, payload));
        reader.join();
        EXPECT_EQ(got.substr(0, c.header.size()), c.header) << c.size;
        EXPECT_TRUE(got.substr(c.header.size()) == payload) << c.size;
    }
    SocketPair pair;
    EXPECT_TRUE(writeFrame(pair.server, kOpPong, "hi"));
    EXPECT_EQ(pair.readPeer(50), "\x8a\x02hi");
}

TEST(WriteFrame, APeerThatStopsReadingFailsTheWriteAndGetsNoTornFrame) {
    SocketPair pair;
    // Nobody reads the peer end during the write, so without this timeout the send would block for
    // good.
    winsock::setSendTimeout(pair.server, 200);
    // Far more than the socket buffers hold: the send blocks part-way and times out.
    EXPECT_FALSE(writeFrame(pair.server, kOpText, patterned(8 << 20)));
    // The sending direction was shut down: the peer reads the partial bytes, then the end.
    const std::string partial = pair.readPeer(500);
    // The two bounds show that the write had begun and that the payload did not arrive whole.
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), size_t{8 << 20});
    char byte;
    // A result of 0 means the end of the stream; a connection that is open but idle would give -1
    // here.
    EXPECT_EQ(::recv(pair.peer, &byte, 1, MSG_DONTWAIT), 0) << "the stream should have ended";
}

TEST(WriteFrame, FailsWhenThePeerIsGone) {
    SocketPair pair;
    pair.closePeer();
    EXPECT_FALSE(writeFrame(pair.server, kOpText, "x"));
}

TEST(FrameHeader, DecodesEveryField) {
    struct Case {
        // Some literals are split in two because a hex escape takes in every hex digit that
        // follows, so "\x80" and "abcd" must not touch.
        std::string bytes;
        size_t size;
        bool fin;
        int opcode;
        bool masked;
        uint64_t length;
        std::array<uint8_t, 4> mask;
    } cases[] = {
        {std::string("\x81\x05", 2), 2, true, 1, false, 5, {}},
        {std::string("\x09\x80" "abcd", 6), 6, false, 9, true, 0, {'a', 'b', 'c', 'd'}},
        {std::string("\xf2\x7e\x01\x00", 4), 4, true, 2, false, 256, {}},  // RSV bits set: not kept
        {"\x8a\xfe\xff\xff" "wxyz", 8, true, 10, true, 65535, {'w', 'x', 'y', 'z'}},
        {"\x80\x7f" + bigEndianBytes(0x8000000000000001ULL, 8), 10, true, 0, false, 0x8000000000000001ULL, {}},
        {"\x8f\xff" + bigEndianBytes(70000, 8) + "mask", 14, true, 15, true, 70000, {'m', 'a', 's', 'k'}},
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        // The second byte alone settles the size: 0xfe is the mask bit plus 126, so 2 + 2 + 4 = 8
        // bytes. A wrong size stops the test before the decoder runs.
        ASSERT_EQ(frameHeaderSize(bytes[1]), c.size) << c.length;
        const FrameHeader header = decodeFrameHeader(bytes);
        EXPECT_EQ(header.fin, c.fin) << c.length;
        EXPECT_EQ(header.opcode, c.opcode) << c.length;
        EXPECT_EQ(header.masked, c.masked) << c.length;
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header.mask, c.mask) << c.length;
    }
}

TEST(FrameRefusal, NamesWhatEndsTheConnection) {
    struct Case {
        bool fin;
        int opcode;
        uint64_t length;
        // Empty means the frame is accepted. A ping over both limits gets the payload message, so
        // that limit is checked before the control-frame one.
        std::string refusal;
    } cases[] = {
        {true, kOpText, kMaxFramePayload, ""},
        {true, kOpText, kMaxFramePayload + 1, "a message of 67108865 bytes is over the 67108864-byte limit"},
        {true, kOpPing, kMaxFramePayload + 1, "a message of 67108865 bytes is over the 67108864-byte limit"},
        // Data frames are not joined, so a fragment is read like any frame.
        {false, kOpText, 10, ""},
        {false, kOpContinuation, 10, ""},
        {true, kOpPing, 125, ""},
        {true, kOpPing, 126, "a control frame of 126 bytes is over the 125-byte limit"},
        {true, kOpClose, 200, "a control frame of 200 bytes is over the 125-byte limit"},
        {false, kOpPing, 4, "a control frame (opcode 9) came in fragments"},
        {false, kOpClose, 0, "a control frame (opcode 8) came in fragments"},
        // Reserved control opcodes obey the same limits and are otherwise ignored by the session.
        {false, 11, 0, "a control frame (opcode 11) came in fragments"},
        {true, 11, 5, ""},
    };
    for (const Case& c : cases) {
        FrameHeader header;
        header.fin = c.fin;
        header.opcode = c.opcode;
        header.length = c.length;
        EXPECT_EQ(frameRefusal(header), c.refusal) << c.opcode << " " << c.length << (c.fin ? " fin" : "");
    }
}

TEST(WsRecv, AControlFrameOverItsLimitDropsTheClientUnread) {
    SocketPair pair;
    const std::string frame = encodeClientFrame(kOpPing, patterned(126), false);
    pair.writePeer(frame + "rest");
    testing::internal::CaptureStdout();
    std::string got;
    EXPECT_EQ(wsRecv(pair.server, got), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[wire] dropped a client: a control frame of 126 bytes is over the 125-byte limit\n");
    EXPECT_EQ(got, "");
    // Only the four header bytes (two fixed, two of length) were consumed, so all 126 payload
    // bytes still come before the marker.
    std::string unread(126 + 4, '\0');
    EXPECT_TRUE(recvAll(pair.server, unread.data(), int32_t(unread.size())));
    EXPECT_EQ(unread.substr(126), "rest");
}

TEST(ReadFrame, MemoryFollowsThePayloadThatArrivedNotTheAnnouncedLength) {
    // A header announcing the largest payload, then only 200 KiB of it.
    const std::string bytes = "\x81\xff" + bigEndianBytes(kMaxFramePayload, 8) + "mask" + patterned(200 * 1024);
    std::string payload;
    size_t largest = 0;
    const ByteSource source = memorySource(bytes, 4096);
    const ByteSource watched = [&](char* buffer, int length) {
        // Sampled before each read, and by capacity rather than size, so memory reserved ahead of
        // the data counts too.
        largest = std::max(largest, payload.capacity());
        return source(buffer, length);
    };
    EXPECT_EQ(readFrame(watched, payload), -1);
    // 1 MiB leaves room for a growing buffer to overshoot 200 KiB, yet stays far below the 64 MiB
    // announced.
    EXPECT_LT(largest, size_t{1} << 20);
    EXPECT_EQ(payload, "") << "a cut-off frame leaves nothing behind";
}

TEST(ReadFrame, ReadsConsecutiveFramesFromAnySplitOfTheStream) {
    const std::string first = patterned(70000), second = "second";
    const std::string stream = encodeClientFrame(kOpText, first) + encodeClientFrame(kOpPong, second, false);
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
        // One source serves all three reads, so a read that took bytes beyond its own frame would
        // spoil the next one. The third read finds the stream used up and fails.
        const ByteSource source = memorySource(stream, chunk);
        std::string got;
        EXPECT_EQ(readFrame(source, got), kOpText) << chunk;
        EXPECT_TRUE(got == first) << chunk;
        got.clear();
        EXPECT_EQ(readFrame(source, got), kOpPong) << chunk;
        EXPECT_EQ(got, second) << chunk;
        got.clear();
        EXPECT_EQ(readFrame(source, got), -1) << chunk;
    }
}

}  // namespace ws_frames_test
