// What handling one request costs beyond parsing it: a long member the
// handler does not keep is never copied, written out or queued, whatever the
// member is (the type itself, a companion's data, a member no handler reads).
#include "engine/base/heap_bytes_asked.h"
#include "engine/server/reply_worker.h"
#include "tests/server/dispatch_fixture.h"

namespace request_memory_test {

namespace {
const std::string kLong(20 << 20, 'x');

struct RequestMemory : DispatchFixture {
    ~RequestMemory() override { stopReplyWorker(server.replyWorker); }

    // The bytes this thread asked the heap for while the request was parsed and handled.
    uint64_t bytesFor(const std::string& payload, std::string* out = nullptr) {
        const uint64_t before = heapBytesAskedOnThisThread();
        const HandledRequest h = handle(payload);
        const uint64_t asked = heapBytesAskedOnThisThread() - before;
        if (out) *out = h.out;
        return asked;
    }
};
}  // namespace

TEST_F(RequestMemory, ALongMemberCostsNoMoreThanItsParse) {
    const struct {
        std::string payload;
        const char* line;  // what the request prints, cut to its head
    } cases[] = {
        {R"({"type":")" + kLong + R"("})", "[vocari-engine] unknown message type: xxxx"},
        {R"({"type":"app_publish","topic":"t","data":{"a":")" + kLong + R"("}})",
         "[wire] REFUSED app_publish: data is 20971528 bytes, past the 65536 allowed; nothing changed"},
        {R"({"type":"apps_remember","requestId":"r","identity":"i","unread":")" + kLong + R"("})", ""},
    };
    // The same long text where no handler looks: what the parse alone asks for.
    const uint64_t parse = bytesFor(R"({"type":"ping","pad":")" + kLong + R"("})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        EXPECT_LT(bytesFor(c.payload, &out), parse + kLong.size() / 2);
        EXPECT_EQ(out.substr(0, std::string(c.line).size()), c.line);
    }
}

}  // namespace request_memory_test
