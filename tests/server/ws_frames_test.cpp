#include "engine/server/ws_frames.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

#include "tests/server/socket_pair.h"
#include "tests/support/ws_test_client.h"

namespace {
std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

// The peer writes on its own thread, so frames larger than the socket buffer
// can be read while they are still being written.
void writeFromPeer(const SocketPair& pair, const std::string& bytes, std::thread& writer) {
    writer = std::thread([&pair, bytes] { pair.writePeer(bytes); });
}
}  // namespace

TEST(WsRecv, ReadsEveryLengthFormMaskedOrNot) {
    struct Case {
        int opcode;
        size_t size;
        bool masked;
    } cases[] = {
        {1, 0, true},   {1, 125, true}, {1, 126, true}, {1, 65535, true}, {1, 65536, true},
        {1, 125, false}, {9, 4, true},  {2, 300, true}, {0, 10, true},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        const std::string payload = patterned(c.size);
        std::thread writer;
        writeFromPeer(pair, encodeClientFrame(c.opcode, payload, c.masked), writer);
        std::string got;
        EXPECT_EQ(wsRecv(pair.server, got), c.opcode) << c.size;
        EXPECT_EQ(got, payload) << c.size << (c.masked ? " masked" : " unmasked");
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
    EXPECT_TRUE(got == payload);
    writer.join();
}

TEST(WsRecv, RefusesAPayloadOverTheLimitWithoutReadingIt) {
    SocketPair pair;
    // Only the header of the oversized frame, then bytes that must stay unread.
    std::string header = encodeClientFrame(1, "", false);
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
    EXPECT_TRUE(recvAll(pair.server, rest, 4));
    EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST(WsRecv, CutOffFramesFail) {
    const std::string frame = encodeClientFrame(1, patterned(300));
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, frame.size() - 1}) {
        SocketPair pair;
        pair.writePeer(frame.substr(0, cut));
        ::shutdown(pair.peer, SHUT_WR);
        std::string got;
        EXPECT_EQ(wsRecv(pair.server, got), -1) << cut;
    }
}

TEST(WriteFrame, UsesTheShortestLengthForm) {
    struct Case {
        size_t size;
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
    winsock::setSendTimeout(pair.server, 200);
    // Far more than the socket buffers hold: the send blocks part-way and times out.
    EXPECT_FALSE(writeFrame(pair.server, kOpText, patterned(8 << 20)));
    // The sending direction was shut down: the peer reads the partial bytes, then the end.
    const std::string partial = pair.readPeer(500);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), size_t{8 << 20});
    char byte;
    EXPECT_EQ(::recv(pair.peer, &byte, 1, MSG_DONTWAIT), 0) << "the stream should have ended";
}

TEST(WriteFrame, FailsWhenThePeerIsGone) {
    SocketPair pair;
    pair.closePeer();
    EXPECT_FALSE(writeFrame(pair.server, kOpText, "x"));
}
