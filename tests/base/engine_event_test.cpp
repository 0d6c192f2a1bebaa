/*
 * Exercises a fixed-capacity event log and the versioned snapshot that carries copies of it from a
 * writer to a reader. The log tests push events and check the returned slot, the count, the drops
 * and the sequence numbers. The snapshot tests publish a whole log and read it back into a second
 * one, with the reader holding the last version it took and passing it to every read. Sequence
 * numbers are shared by all logs, so they are compared with each other and not with fixed values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_event.h"
#include "engine/base/event_snapshot.h"

namespace engine_event_test {

namespace {

template <uint32_t N>
std::unique_ptr<EngineEventLog<N>> freshLog() {
    auto log = std::make_unique<EngineEventLog<N>>();
    initEventLog(*log);
    return log;
}

// The capacity is 3, so the pushes with arguments 1, 2 and 3 fill it. The fourth returns null and
// raises dropped to 1, and the last slot must still hold code 41 and argument 3.
TEST(EngineEventLog, FullLogRefusesCountsDropAndLeavesRecordsAlone) {
    auto log = freshLog<3>();
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_NE(pushEngineEvent(*log, 41, {i}), nullptr);
    EXPECT_EQ(pushEngineEvent(*log, 42, {99}, "late"), nullptr);
    EXPECT_EQ(log->count, 3u);
    EXPECT_EQ(log->dropped, 1u);
    EXPECT_EQ(log->records[2].code, 41);
    EXPECT_EQ(log->records[2].args[0], 3u);
}

TEST(EngineEventLog, ArgumentsBeyondTenAreIgnoredAndMissingOnesAreZero) {
    auto log = freshLog<4>();
    EngineEvent* e = pushEngineEvent(*log, 53, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ASSERT_NE(e, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(e->args[i], uint64_t(i + 1));

    // A reused slot must not keep the previous event's values.
    log->count = 0;
    // With count back at 0 this push lands in the slot that still holds 1 to 10, so the zeros
    // below can only come from the push itself.
    e = pushEngineEvent(*log, 33);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(e->args[i], 0u);
    EXPECT_EQ(e->extra0, 0u);
    EXPECT_EQ(e->extra1, 0u);
}

TEST(EngineEventLog, TextsAreCutToTheirFieldsAndNullIsEmpty) {
    struct Case {
        size_t length1, length2;
        size_t kept1, kept2;
    };
    // The fields keep at most 255 and 127 characters before the terminator. The rows go over that
    // limit, exactly to it, one below it, and to empty text.
    const Case cases[] = {{300, 200, 255, 127}, {255, 127, 255, 127}, {254, 126, 254, 126}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        auto log = freshLog<2>();
        const std::string t1(c.length1, 'a'), t2(c.length2, 'b');
        EngineEvent* e = pushEngineEvent(*log, 2, {}, t1.c_str(), t2.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->text1), std::string(c.kept1, 'a')) << c.length1;
        EXPECT_EQ(std::string(e->text2), std::string(c.kept2, 'b')) << c.length2;
    }
    auto log = freshLog<2>();
    // Filled without a terminator, the field reads as empty afterwards only if a null text still
    // writes one.
    std::memset(log->records[0].text2, 'x', sizeof log->records[0].text2);
    EngineEvent* e = pushEngineEvent(*log, 6, {}, "device", nullptr);
    EXPECT_STREQ(e->text1, "device");
    EXPECT_STREQ(e->text2, "");
}

// Each thread fills its own log, so the numbering is all the threads share. The capacity equals
// the pushes per thread, so none is refused and 4 times 24 numbers are collected.
TEST(EngineEventLog, SequenceNumbersStrictlyIncreaseAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr uint32_t kPerThread = 24;
    std::vector<std::unique_ptr<EngineEventLog<kPerThread>>> logs;
    for (int t = 0; t < kThreads; ++t) logs.push_back(freshLog<kPerThread>());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPerThread; ++i) pushEngineEvent(*logs[t], 13, {uint64_t(t)});
        });
    for (auto& th : threads) th.join();

    std::vector<uint64_t> all;
    for (auto& log : logs) {
        for (uint32_t i = 1; i < log->count; ++i) EXPECT_LT(log->records[i - 1].seq, log->records[i].seq);
        for (uint32_t i = 0; i < log->count; ++i) all.push_back(log->records[i].seq);
    }
    // Sorting puts equal numbers side by side, where adjacent_find sees them, and leaves the
    // largest at the back for the last check.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two events share a sequence number";

    // A push after the others have finished is later than every one of them.
    auto later = freshLog<2>();
    EXPECT_GT(pushEngineEvent(*later, 36)->seq, all.back());
}

TEST(EventSnapshot, ReaderAcceptsEachStablePublicationOnce) {
    auto snap = std::make_unique<EventSnapshot<3>>();
    auto log = freshLog<3>();
    auto copy = freshLog<3>();
    // Zero stands for nothing taken yet. An accepted read moves it on, which is why the second
    // read of the same publication is refused.
    uint64_t last = 0;
    EXPECT_FALSE(readSnapshot(*snap, *copy, last)) << "nothing published yet";

    pushEngineEvent(*log, 41);
    publishEventSnapshot(*snap, *log);
    ASSERT_TRUE(readSnapshot(*snap, *copy, last));
    EXPECT_EQ(copy->count, 1u);
    EXPECT_EQ(copy->records[0].code, 41);
    EXPECT_FALSE(readSnapshot(*snap, *copy, last)) << "the same version is not taken twice";
}

// Writers publish logs whose every record and count carry one stamp; a reader
// that ever accepts a mix of two stamps has taken a torn copy.
TEST(EventSnapshot, ReaderRacingWriterNeverAcceptsATornLog) {
    auto snap = std::make_unique<EventSnapshot<24>>();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto log = freshLog<24>();
        for (uint64_t stamp = 1; !stop.load(std::memory_order_relaxed); ++stamp) {
            log->count = 24;
            // The reader takes dropped as the stamp that all records must match. It is 32 bits
            // wide while seq is 64, which agrees as long as stamps stay below 2^32, as they do in
            // a run of seconds.
            log->dropped = uint32_t(stamp);
            for (auto& r : log->records) {
                r.seq = stamp;
                std::fill(std::begin(r.args), std::end(r.args), stamp);
                // Bytes 0 to 254 get one letter, so the reader compares the two ends. Letters
                // repeat every 26 stamps (1 and 27 both give b), so seq and args must be checked
                // as well.
                std::memset(r.text1, 'a' + int(stamp % 26), 255);
            }
            publishEventSnapshot(*snap, *log);
            // Bursts of back-to-back publications race the reader; the gaps
            // between them let it take stable copies too.
            if (stamp % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    auto copy = freshLog<24>();
    uint64_t last = 0;
    int accepted = 0;
    int tries = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Runs until there are both 200 accepted copies and 20000 tries, or until the deadline. A slow
    // machine may stop early, and then a single accepted copy is enough.
    while ((accepted < 200 || tries < 20000) && std::chrono::steady_clock::now() < deadline) {
        ++tries;
        if (!readSnapshot(*snap, *copy, last)) continue;
        ++accepted;
        const uint64_t stamp = copy->dropped;
        for (const auto& r : copy->records) {
            ASSERT_EQ(r.seq, stamp);
            ASSERT_EQ(r.args[9], stamp);
            ASSERT_EQ(r.text1[0], r.text1[254]);
            ASSERT_EQ(r.text1[0], char('a' + int(stamp % 26)));
        }
    }
    // Must come before the join, because the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_GT(accepted, 0);
}

TEST(EventSnapshot, OddVersionIsRefused) {
    auto snap = std::make_unique<EventSnapshot<2>>();
    auto copy = freshLog<2>();
    uint64_t last = 0;
    // 5 also differs from last, so the refusal comes from the odd version and not from a version
    // already taken.
    snap->version.store(5);  // a writer is in the middle of a copy
    EXPECT_FALSE(readSnapshot(*snap, *copy, last));
    EXPECT_EQ(last, 0u);
}

}  // namespace

}  // namespace engine_event_test
