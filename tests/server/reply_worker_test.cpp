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
}  // namespace

TEST(ReplyWorker, SixtyFourWaitTheSixtyFifthIsRefusedAndAllRunInOrder) {
    ReplyWorker worker;
    Gate gate;
    std::vector<int> ran;
    ASSERT_TRUE(postReplyTask(worker, [&] { gate.block(); }));
    gate.waitEntered();
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(postReplyTask(worker, [&ran, i] { ran.push_back(i); }));
    EXPECT_FALSE(postReplyTask(worker, [&] { ran.push_back(-1); }));
    gate.release();
    stopReplyWorker(worker);
    ASSERT_EQ(ran.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(ran[i], i);
    EXPECT_FALSE(postReplyTask(worker, [] {}));
    stopReplyWorker(worker);  // harmless again
}

TEST(ReplyWorker, AThrowingTaskIsSwallowedAndTheNextRuns) {
    ReplyWorker worker;
    bool after = false;
    postReplyTask(worker, [] { throw std::runtime_error("x"); });
    postReplyTask(worker, [] { throw 5; });
    postReplyTask(worker, [&] { after = true; });
    stopReplyWorker(worker);
    EXPECT_TRUE(after);
}

TEST(DeferredReply, ReachesAClientStillThereAndIsDroppedForOneThatLeft) {
    EngineServer server{9001, "", "", nullptr};
    auto staying = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    auto leaving = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    std::weak_ptr<EngineServer::ClientConn> left = leaving;
    Gate gate;
    bool producedForLeaver = false;
    ASSERT_TRUE(postReplyTask(server.replyWorker, [&] { gate.block(); }));
    gate.waitEntered();
    ASSERT_TRUE(deferReply(server, staying, [] { return std::string("for you"); }));
    ASSERT_TRUE(deferReply(server, leaving, [&] {
        producedForLeaver = true;
        return std::string("too late");
    }));
    leaving.reset();
    EXPECT_TRUE(left.expired());
    gate.release();
    stopReplyWorker(server.replyWorker);
    EXPECT_TRUE(producedForLeaver);
    ASSERT_EQ(staying->outbox.size(), 1u);
    EXPECT_EQ(staying->outbox[0].payload, "for you");
}

// The worker serves every client and waits for none: a reply that finds its
// client's outbox full is dropped and counted, and the outbox keeps its bound.
TEST(DeferredReply, AReplyThatFindsAFullOutboxIsDroppedAndCounted) {
    ManualClock clock;  // the client never ages into not reading
    EngineServer server{9001, "", "", nullptr};
    auto client = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    for (size_t i = 0; i < kOutboxLimit; ++i) {
        std::string frame = "queued";
        EngineServer::ClientConn::enqueue(server, *client, kOpText, frame);
    }
    ASSERT_TRUE(deferReply(server, client, [] { return std::string("no room"); }));
    stopReplyWorker(server.replyWorker);
    EXPECT_EQ(client->outbox.size(), kOutboxLimit);
    EXPECT_EQ(client->outbox.back().payload, "queued");
    EXPECT_EQ(server.outboxFramesDropped.load(), 1u);
    EXPECT_FALSE(client->retired);
}

}  // namespace reply_worker_test
