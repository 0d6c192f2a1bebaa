// The reply worker's queue limit, order, draining stop, and deferred replies
// to clients that may have left.
#include "engine/server/reply_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "engine/server/client_conn.h"
#include "engine/server/deferred_reply.h"
#include "engine/server/ws_frames.h"
#include "tests/support/manual_clock.h"

namespace reply_worker_test {

namespace {
// Holds the worker inside one task until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
    bool open = false;
    void block() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cond.notify_all();
        cond.wait(lock, [&] { return open; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
};

// Tasks are given their state as values they own, as every deferred task is.
using SharedGate = std::shared_ptr<Gate>;
using Ran = std::shared_ptr<std::vector<int>>;
void block(const SharedGate& gate) { gate->block(); }
void note(const Ran& ran, const int& value) { ran->push_back(value); }
}  // namespace
}  // namespace reply_worker_test

template <>
inline constexpr bool kOwnsWhatItHolds<reply_worker_test::Gate> = true;

namespace reply_worker_test {

TEST(ReplyWorker, SixtyFourWaitTheSixtyFifthIsRefusedAndAllRunInOrder) {
    ReplyWorker worker;
    const auto gate = std::make_shared<Gate>();
    const auto ran = std::make_shared<std::vector<int>>();
    ASSERT_TRUE(postReplyTask(worker, &block, gate));
    gate->waitEntered();
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(postReplyTask(worker, &note, ran, i));
    EXPECT_FALSE(postReplyTask(worker, &note, ran, -1));
    gate->release();
    stopReplyWorker(worker);
    ASSERT_EQ(ran->size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ((*ran)[i], i);
    EXPECT_FALSE(postReplyTask(worker, [] {}));
    stopReplyWorker(worker);  // harmless again
}

TEST(ReplyWorker, AThrowingTaskIsSwallowedAndTheNextRuns) {
    ReplyWorker worker;
    const auto ran = std::make_shared<std::vector<int>>();
    postReplyTask(worker, [] { throw std::runtime_error("x"); });
    postReplyTask(worker, [] { throw 5; });
    postReplyTask(worker, &note, ran, 1);
    stopReplyWorker(worker);
    EXPECT_EQ(*ran, std::vector<int>{1});
}

TEST(DeferredReply, ReachesAClientStillThereAndIsDroppedForOneThatLeft) {
    EngineServer server{9001, "", "", nullptr};
    auto staying = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    auto leaving = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    std::weak_ptr<EngineServer::ClientConn> left = leaving;
    const auto gate = std::make_shared<Gate>();
    const auto produced = std::make_shared<std::vector<int>>();
    ASSERT_TRUE(postReplyTask(server.replyWorker, &block, gate));
    gate->waitEntered();
    ASSERT_TRUE(deferReply(server, staying, [] { return std::string("for you"); }));
    ASSERT_TRUE(deferReply(
        server, leaving,
        [](const Ran& noted) {
            noted->push_back(1);
            return std::string("too late");
        },
        produced));
    leaving.reset();
    EXPECT_TRUE(left.expired());
    gate->release();
    stopReplyWorker(server.replyWorker);
    EXPECT_EQ(*produced, std::vector<int>{1}) << "the reply for the client that left was produced";
    ASSERT_EQ(staying->outbox.size(), 1u);
    EXPECT_EQ(staying->outbox[0].payload, "for you");
}

namespace {
// Fills the outbox with frames of a thread that may not wait until a frame of
// this size finds no room where such frames may go (`hasRoomFor` stops the
// client sessions short of the bounds; the bounds stop everything).
void fillOutbox(EngineServer& server, EngineServer::ClientConn& client, bool toTheBounds) {
    for (size_t i = 0; i < kOutboxLimit; ++i) {
        {
            std::lock_guard<std::mutex> lock(client.outboxMutex);
            if (!toTheBounds && !client.hasRoomFor(16)) return;
        }
        std::string frame = "queued";
        EngineServer::ClientConn::enqueue(server, client, kOpText, frame);
    }
}
}  // namespace

// The worker serves every client and waits for none: a reply that finds its
// client's outbox as full as the client sessions fill it still joins it, after
// what waits there; one that finds the outbox at its bounds retires the
// client, whose reconnection sends it everything again. Never neither.
TEST(DeferredReply, AReplyThatFindsAFullOutboxArrivesAfterWhatWaitsOrRetiresItsClient) {
    const struct {
        const char* name;
        bool toTheBounds;
    } cases[] = {{"filled as far as sessions queue", false}, {"filled to the bounds", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;  // the client never ages into not reading
        EngineServer server{9001, "", "", nullptr};
        auto client = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
        fillOutbox(server, *client, c.toTheBounds);
        const size_t waiting = client->outbox.size();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(deferReply(server, client, [] { return std::string("the reply"); }));
        stopReplyWorker(server.replyWorker);
        const std::string out = testing::internal::GetCapturedStdout();
        const bool delivered = !client->outbox.empty() && client->outbox.back().payload == "the reply";
        EXPECT_NE(delivered, client->retired) << "delivered or retired, never neither";
        EXPECT_LE(client->outbox.size(), kOutboxLimit);
        if (c.toTheBounds) {
            EXPECT_TRUE(client->retired);
            EXPECT_EQ(out.find("[vocari-engine] client retired: "), 0u) << out;
        } else {
            EXPECT_TRUE(delivered);
            EXPECT_EQ(client->outbox.size(), waiting + 1);
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(server.outboxFramesDropped.load(), 0u);
    }
}

}  // namespace reply_worker_test
