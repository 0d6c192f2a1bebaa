// What handling one request costs beyond parsing it: a long member the
// handler does not keep is never copied, written out or queued, whatever the
// member is (the type itself, a companion's data, a member no handler reads).
#include "engine/base/console_line.h"
#include "engine/base/heap_bytes_asked.h"
#include "engine/server/reply_worker.h"
#include "tests/server/dispatch_fixture.h"

namespace request_memory_test {

namespace {
const std::string kLong(20 << 20, 'x');

struct RequestMemory : DispatchFixture {
    ~RequestMemory() override { stopReplyWorker(server.replyWorker); }

    // The bytes this thread asked the heap for while the request was parsed
    // and handled; `received` hands it over as a client thread does a frame's
    // text, which past a megabyte takes the path that reads it only once.
    uint64_t bytesFor(const std::string& payload, bool received, std::string* out = nullptr) {
        std::string frame = payload;
        const uint64_t before = heapBytesAskedOnThisThread();
        const HandledRequest h = received ? handleReceived(frame) : handle(frame);
        const uint64_t asked = heapBytesAskedOnThisThread() - before;
        if (out) *out = h.out;
        return asked;
    }

    void expectNoMoreThanTheParse(bool received);
};

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
}  // namespace

// Each case against what the parse alone asks for of the same long text where
// no handler looks, the frame taken the way `received` says.
void RequestMemory::expectNoMoreThanTheParse(bool received) {
    const std::string cutType = std::string(kEchoLimit, 'x') + "...[cut, " + std::to_string(kLong.size()) + " bytes]";
    const struct {
        std::string payload;
        std::string line;  // what the request prints, cut to its head
    } cases[] = {
        {R"({"type":")" + kLong + R"("})", "[vocari-engine] unknown message type: xxxx"},
        {R"({"type":"app_publish","topic":"t","data":{"a":")" + kLong + R"("}})",
         "[wire] REFUSED app_publish: data is 20971528 bytes, past the 65536 allowed; nothing changed"},
        {R"({"type":"apps_remember","requestId":"r","identity":"i","unread":")" + kLong + R"("})", ""},
        // Refused for its depth, the type is found in the text rather than the parse.
        {R"({"x":)" + nested(40) + R"(,"type":")" + kLong + R"("})",
         "[wire] REFUSED " + cutType + ": it nests deeper than 32 levels; nothing changed\n"},
        {R"({"type":")" + kLong + R"(","x":)" + nested(40) + "}",
         "[wire] REFUSED " + cutType + ": it nests deeper than 32 levels; nothing changed\n"},
    };
    const uint64_t parse = bytesFor(R"({"type":"ping","pad":")" + kLong + R"("})", received);
    RecordProperty("parse", std::to_string(parse));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        std::string out;
        const uint64_t asked = bytesFor(cases[i].payload, received, &out);
        RecordProperty("case " + std::to_string(i), std::to_string(asked));
        EXPECT_LT(asked, parse + kLong.size() / 2);
        EXPECT_EQ(out.substr(0, cases[i].line.size()), cases[i].line);
    }
}

TEST_F(RequestMemory, ALongMemberCostsNoMoreThanItsParse) { expectNoMoreThanTheParse(false); }

// Past a megabyte a received frame is parsed as it is read, once: its type is
// found in the text first, for a refusal line, without a copy.
TEST_F(RequestMemory, ALongMemberOfAReceivedFrameCostsNoMoreThanItsParse) { expectNoMoreThanTheParse(true); }

}  // namespace request_memory_test
