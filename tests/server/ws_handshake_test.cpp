/*
 * These tests check the WebSocket opening handshake from its parts up to the whole exchange. SHA-1
 * and Base64 are held against published vectors, then combined in the accept key; the origin check
 * and the request judgement work on plain request text. The last layer sends requests through a
 * socket pair and compares the answer byte for byte. A judgement of upgrade, refuse or drop shows
 * there as a 101 answer, a 403 answer or no answer at all.
 */
#include "engine/server/ws_handshake.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "engine/server/base64.h"
#include "engine/server/sha1.h"
#include "tests/server/socket_pair.h"

namespace ws_handshake_test {

namespace {
// Writes the high half of each byte first, so 0xda becomes "da" and 20 bytes become 40 characters.
std::string hex(const std::array<uint8_t, 20>& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string base64Of(const std::string& text) {
    return base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Key and answer form the worked sample of the WebSocket standard, so the expected value does not
// come from the code under test.
const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The extra headers are spliced in before the version line, so each must end with its own line
// end. The blank line that completes the request is added here. No key is included, so a request
// built with no extra headers is dropped.
std::string upgradeRequest(const std::string& headers) {
    return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:9001\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + headers +
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Header order, letter case and line ends all matter, since the tests compare the full text.
std::string switchingAnswer(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}
}  // namespace

TEST(Sha1, StandardVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits the block, so the padding takes a second one.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // The million letters fill exactly 15625 blocks of 64 bytes, so their padding takes a block of
    // its own. Only 20 characters of the message go into a failure report.
    for (const Case& c : cases) EXPECT_EQ(hex(sha1Digest(c.message)), c.digest) << c.message.substr(0, 20);
}

// Lengths 0 to 6 cover each remainder of a division by three: one byte left over gives two padding
// signs, two give one, and none gives none.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64Of(in), out) << in;
}

TEST(WebSocketAcceptKey, AnswersTheRfcSample) {
    EXPECT_EQ(webSocketAcceptKey(kSampleKey), kSampleAccept);
    // The length does not depend on the key: a 20-byte digest takes seven groups of four
    // characters, the last one padded.
    EXPECT_EQ(webSocketAcceptKey("x").size(), 28u);
}

// A request without an Origin line passes, but if there are any, each has to match a permitted
// origin in full; one foreign line among them is enough to refuse. Letter case and the spaces and
// tabs around the value do not count. A name counts as the header only when the colon follows it
// directly.
TEST(OriginAllowed, AcceptsOnlyTheShellsOrigins) {
    struct Case {
        const char* name;
        std::string request;
        bool allowed;
    } cases[] = {
        {"no origin", upgradeRequest(""), true},
        {"allowed", upgradeRequest("Origin: http://localhost:5173\r\n"), true},
        {"each allowed scheme", upgradeRequest("Origin: vocari://localhost\r\nOrigin: https://vocari.localhost\r\n"
                                               "Origin: http://vocari.localhost\r\n"),
         true},
        {"upper case with blanks", upgradeRequest("ORIGIN: \t HTTP://LOCALHOST:5173 \t\r\n"), true},
        {"foreign", upgradeRequest("Origin: https://example.com\r\n"), false},
        {"file page", upgradeRequest("Origin: null\r\n"), false},
        {"allowed then foreign", upgradeRequest("Origin: http://localhost:5173\r\nOrigin: http://evil.test\r\n"), false},
        {"prefix of an allowed one", upgradeRequest("Origin: http://localhost:517\r\n"), false},
        {"empty value", upgradeRequest("Origin:\r\n"), false},
        {"last line without line end", "GET / HTTP/1.1\r\nOrigin: http://localhost:5173", false},
        {"space before the colon is not the header", upgradeRequest("Origin : https://example.com\r\n"), true},
        {"only the request line", "GET /origin:x HTTP/1.1\r\n\r\n", true},
    };
    for (const Case& c : cases) EXPECT_EQ(originAllowed(c.request), c.allowed) << c.name;
}

TEST(WsHandshake, AnswersOrDropsByTheRequest) {
    // This one line is 9012 bytes long (10 + 9000 + 2), so by itself it crosses the 8192-byte
    // limit. A key placed before it is found although the request never reaches its blank line; a
    // key placed after it is not.
    const std::string longFiller = "X-Filler: " + std::string(9000, 'a') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        bool upgraded;
        // Empty when the connection is dropped without a word.
        std::string answer;
    } cases[] = {
        {"rfc sample", upgradeRequest("Sec-WebSocket-Key: " + kSampleKey + "\r\n"), true,
         switchingAnswer(kSampleAccept)},
        {"capital name, two spaces", upgradeRequest("SEC-WEBSOCKET-KEY:  " + kSampleKey + "\r\n"), true,
         switchingAnswer(kSampleAccept)},
        {"trailing spaces stay in the key", upgradeRequest("Sec-WebSocket-Key: " + kSampleKey + "  \r\n"), true,
         switchingAnswer(webSocketAcceptKey(kSampleKey + "  "))},
        {"space before the colon", upgradeRequest("Sec-WebSocket-Key : " + kSampleKey + "\r\n"), false, ""},
        {"no key", upgradeRequest(""), false, ""},
        {"key only in the path", "GET /sec-websocket-key:" + kSampleKey + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         false, ""},
        {"allowed origin", upgradeRequest("Origin: HTTP://LOCALHOST:5173\r\nSec-WebSocket-Key: " + kSampleKey + "\r\n"),
         true, switchingAnswer(kSampleAccept)},
        {"foreign origin", upgradeRequest("Origin: http://evil.test\r\nSec-WebSocket-Key: " + kSampleKey + "\r\n"),
         false, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"judged on the first 8192 bytes",
         "GET / HTTP/1.1\r\nSec-WebSocket-Key: " + kSampleKey + "\r\n" + longFiller, true,
         switchingAnswer(kSampleAccept)},
        {"key beyond 8192 bytes", "GET / HTTP/1.1\r\n" + longFiller + "Sec-WebSocket-Key: " + kSampleKey + "\r\n\r\n",
         false, ""},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        // The whole request is written before the handshake starts, on the same thread, so it has
        // to fit the socket's buffer.
        pair.writePeer(c.request);
        testing::internal::CaptureStderr();
        EXPECT_EQ(wsHandshake(pair.server), c.upgraded) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pair.readPeer(50), c.answer) << c.name;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the answer begins with the 403 line. Only a refusal is logged; a drop leaves standard
        // error empty.
        const bool refused = c.answer.rfind("HTTP/1.1 403", 0) == 0;
        EXPECT_EQ(err, refused ? "[vocari-engine] refused a WebSocket from a web page\n" : "") << c.name;
    }
}

TEST(WsHandshake, PeerClosingMidRequestGetsNothing) {
    SocketPair pair;
    // The stream ends inside the key line, so the partial "abc" must not be answered as if it were
    // a key.
    pair.writePeer("GET / HTTP/1.1\r\nSec-WebSocket-Key: abc");
    ::shutdown(pair.peer, SHUT_WR);
    EXPECT_FALSE(wsHandshake(pair.server));
    EXPECT_EQ(pair.readPeer(50), "");
}

TEST(JudgeHandshakeRequest, ReadsTheKeyFromHeaderLinesOnly) {
    using J = HandshakeJudgement;
    struct Case {
        const char* name;
        std::string request;
        J::Verdict verdict;
        // Only plain spaces right after the colon are skipped: a tab stays in the key, and a value
        // of nothing but spaces gives an empty key that still upgrades. An empty key therefore
        // does not mean a drop; the verdict has to be read for that.
        std::string key;
    } cases[] = {
        {"key only in the path, as an image tag on a foreign page sends it",
         "GET /sec-websocket-key:" + kSampleKey + " HTTP/1.1\r\nHost: 127.0.0.1:9001\r\nAccept: image/*\r\n\r\n",
         J::Drop, ""},
        {"key only inside another header's value",
         upgradeRequest("Referer: http://evil.test/x?Sec-WebSocket-Key:" + kSampleKey + "\r\n"), J::Drop, ""},
        {"key in the path and in a header: the header's",
         "GET /sec-websocket-key:wrong HTTP/1.1\r\nSec-WebSocket-Key: " + kSampleKey + "\r\n\r\n", J::Upgrade,
         kSampleKey},
        {"name in mixed case", upgradeRequest("sEc-WeBsOcKeT-kEy: " + kSampleKey + "\r\n"), J::Upgrade, kSampleKey},
        {"the first of two keys", upgradeRequest("Sec-WebSocket-Key: first\r\nSec-WebSocket-Key: second\r\n"),
         J::Upgrade, "first"},
        {"a tab after the colon stays in the key", upgradeRequest("Sec-WebSocket-Key:\t" + kSampleKey + "\r\n"),
         J::Upgrade, "\t" + kSampleKey},
        {"a longer name is another header", upgradeRequest("Sec-WebSocket-Key2: " + kSampleKey + "\r\n"), J::Drop,
         ""},
        {"a blank before the name is no header line", upgradeRequest(" Sec-WebSocket-Key: " + kSampleKey + "\r\n"),
         J::Drop, ""},
        {"key line cut off without its line end", "GET / HTTP/1.1\r\nSec-WebSocket-Key: " + kSampleKey, J::Drop, ""},
        {"a foreign origin is refused whatever the key",
         upgradeRequest("Sec-WebSocket-Key: " + kSampleKey + "\r\nOrigin: http://evil.test\r\n"), J::Refuse, ""},
        {"a key with nothing after the colon", upgradeRequest("Sec-WebSocket-Key:   \r\n"), J::Upgrade, ""},
    };
    for (const Case& c : cases) {
        // Works on the text alone, so a line that was cut off can be judged without a socket or a
        // time limit.
        const HandshakeJudgement judged = judgeHandshakeRequest(c.request);
        EXPECT_EQ(judged.verdict, c.verdict) << c.name;
        EXPECT_EQ(judged.key, c.key) << c.name;
    }
}

TEST(WsHandshake, ARequestNotCompleteWithinTheTimeLimitGetsNothing) {
    SocketPair pair;
    // The key line is whole but the blank line that ends the headers is missing, and the peer
    // stays open. Neither the end of the request nor the end of the stream can arrive, so only the
    // 50 ms limit ends the wait.
    pair.writePeer("GET / HTTP/1.1\r\nSec-WebSocket-Key: " + kSampleKey + "\r\n");
    EXPECT_FALSE(wsHandshake(pair.server, std::chrono::milliseconds(50)));
    EXPECT_EQ(pair.readPeer(50), "");
}

}  // namespace ws_handshake_test
