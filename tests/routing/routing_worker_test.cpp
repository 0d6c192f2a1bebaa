#include "engine/routing/routing_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "engine/routing/app_routing.h"
#include "platform/sim/sim_machine.h"
#include "platform/win/clock.h"
#include "tests/support/manual_clock.h"

namespace routing_worker_test {

namespace {

constexpr const char* kTimeout =
    R"({"code":"internal_error","identity":"c:\\apps\\a.exe","message":"The engine did not respond.","ok":false,"requestId":"r1","type":"apps_assign_result"})";

TEST(RoutingWorker, AnOperationWithoutAWorkerAnswersTheTimeOutAtOnce) {
    AppRouting routing;
    EXPECT_EQ(routing.runOperation("r1", "c:\\apps\\a.exe", [] { return std::string("ran"); }), kTimeout);
    routing.stop();
    routing.stop();
    EXPECT_EQ(routing.runOperation("r1", "c:\\apps\\a.exe", [] { return std::string("ran"); }), kTimeout);
}

// A waiter gives up on a task that has not started within five seconds, and
// that task then never runs: its caller was told it did not happen.
TEST(RoutingWorker, ATaskGivenUpBeforeItStartedNeverRuns) {
    ManualClock clock;
    RoutingWorker worker;
    worker.start(nullptr, nullptr);
    std::atomic<bool> slowDone{false}, effect{false};
    worker.post([&] {
        Sleep(6000);
        slowDone = true;
    });
    std::promise<std::string> answer;
    auto future = answer.get_future();
    std::thread caller([&] {
        answer.set_value(worker.runOnWorker(
            [&] {
                effect = true;
                return std::string("done");
            },
            "timed out"));
    });
    // The slow task sleeps and the caller waits: both on the manual clock.
    ASSERT_TRUE(waitFor([] { return TestClock::timedWaits() == 2; }));
    TestClock::advanceMs(4999);
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    TestClock::advanceMs(1);
    EXPECT_EQ(future.get(), "timed out");
    TestClock::advanceMs(1000);
    ASSERT_TRUE(waitFor([&] { return slowDone.load(); }));
    EXPECT_EQ(worker.runOnWorker([] { return std::string("next"); }, "timed out"), "next");
    EXPECT_FALSE(effect.load());
    caller.join();
    worker.stop();
}

// A task that has started is waited for to its end, however long it takes:
// its answer is what it did, never "did not respond" over work it carried out.
TEST(RoutingWorker, ATaskThatStartedIsAnsweredWithItsOwnResultPastFiveSeconds) {
    ManualClock clock;
    RoutingWorker worker;
    worker.start(nullptr, nullptr);
    std::promise<std::string> answer;
    auto future = answer.get_future();
    std::thread caller([&] {
        answer.set_value(worker.runOnWorker(
            [] {
                Sleep(6000);  // a save of a large store, say
                return std::string("applied and saved");
            },
            "timed out"));
    });
    ASSERT_TRUE(waitFor([] { return TestClock::timedWaits() == 2; }));
    TestClock::advanceMs(5000);
    TestClock::advanceMs(1000);
    EXPECT_EQ(future.get(), "applied and saved");
    caller.join();
    worker.stop();
}

TEST(RoutingWorker, AFullQueueDropsTheOldestWaitingTasksUnrun) {
    RoutingWorker worker;
    worker.start(nullptr, nullptr);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    worker.post([released] { released.wait(); });
    ASSERT_TRUE(waitFor([&] { return worker.queued() == 0; }));  // the worker holds the blocker
    std::vector<std::atomic<bool>> ran(70);
    for (size_t i = 0; i < ran.size(); ++i) worker.post([&ran, i] { ran[i] = true; });
    EXPECT_EQ(worker.queued(), 65u);
    std::atomic<bool> last{false};
    // Posted while the worker is still held, so the oldest waiting task is the
    // one it pushes out, not one the freed worker has already taken.
    worker.post([&] { last = true; });
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return last.load(); }));
    for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i].load(), i >= 6) << i;  // 5 + the one the last post pushed out
    worker.stop();
}

TEST(RoutingWorker, AThrowingTaskAnswersTheFallbackAndTheWorkerGoesOn) {
    RoutingWorker worker;
    worker.start(nullptr, nullptr);
    EXPECT_EQ(worker.runOnWorker([]() -> std::string { throw std::runtime_error("no"); }, "fallback"), "fallback");
    EXPECT_EQ(worker.runOnWorker(nullptr, "fallback"), "fallback");
    EXPECT_EQ(worker.runOnWorker([] { return std::string("next"); }, "fallback"), "next");
    EXPECT_TRUE(worker.runOnWorkerBool([] { return true; }, false));
    worker.stop();
    worker.stop();
    EXPECT_FALSE(worker.runOnWorkerBool([] { return true; }, false));
    // Posting after the stop queues the task, which never runs.
    std::atomic<bool> ran{false};
    worker.post([&] { ran = true; });
    EXPECT_EQ(worker.queued(), 1u);
    EXPECT_FALSE(ran.load());
}

}  // namespace

}  // namespace routing_worker_test
