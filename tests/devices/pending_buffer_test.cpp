// The channel backlog ring: the unread frames read as one contiguous run from
// data() wherever the ring has wrapped, appends stop at the capacity, and
// frames changed past the ring's end read changed after the front wraps.
#include "engine/devices/pending_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace pending_buffer_test {

namespace {

// Stereo frame n holds (n, -n), so any misplaced frame shows.
std::vector<float> numbered(uint32_t first, uint32_t frames) {
    std::vector<float> samples;
    for (uint32_t n = first; n < first + frames; ++n) {
        samples.push_back(float(n));
        samples.push_back(-float(n));
    }
    return samples;
}

void expectUnread(const PendingBuffer& pending, const std::deque<float>& expected) {
    ASSERT_EQ(size_t(pending.frames()) * 2, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(pending.data()[i], expected[i]) << "sample " << i;
}

TEST(PendingBuffer, UnreadFramesStayContiguousInOrderAcrossEveryWrap) {
    // Appends and consumes of uneven sizes walk the front through every slot
    // of a small ring many times; a plain queue says what must be unread.
    struct Step {
        uint32_t append;
        uint32_t consume;
    };
    const Step steps[] = {{5, 3}, {6, 7}, {7, 2}, {3, 6}, {8, 8}, {1, 0}, {6, 5}, {4, 4}, {2, 3}};
    PendingBuffer pending;
    pending.open(2, 10);
    std::deque<float> expected;
    uint32_t next = 1;
    for (int round = 0; round < 7; ++round) {
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", frame " << next);
            const uint32_t room = pending.capacity() - pending.frames();
            const uint32_t fits = std::min(step.append, room);
            const std::vector<float> frames = numbered(next, step.append);
            EXPECT_EQ(pending.append(frames.data(), step.append), fits);
            expected.insert(expected.end(), frames.begin(), frames.begin() + 2 * fits);
            next += fits;
            expectUnread(pending, expected);
            pending.consume(step.consume);
            const size_t dropped = std::min<size_t>(step.consume, expected.size() / 2);
            expected.erase(expected.begin(), expected.begin() + long(2 * dropped));
            expectUnread(pending, expected);
        }
    }
}

TEST(PendingBuffer, AppendsStopAtTheCapacityAndSilenceIsWrittenAsZeros) {
    PendingBuffer pending;
    pending.open(1, 4);
    const float three[] = {1.0f, 2.0f, 3.0f};
    EXPECT_EQ(pending.append(three, 3), 3u);
    EXPECT_EQ(pending.append(three, 3), 1u) << "only one frame of room";
    EXPECT_EQ(pending.append(three, 1), 0u);
    EXPECT_EQ(pending.frames(), 4u);
    pending.consume(3);
    EXPECT_EQ(pending.append(nullptr, 2), 2u);  // wraps
    const float unread[] = {1.0f, 0.0f, 0.0f};
    ASSERT_EQ(pending.frames(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(pending.data()[i], unread[i]) << i;

    pending.consume(10);  // more than there is
    EXPECT_TRUE(pending.empty());
    PendingBuffer unopened;
    EXPECT_EQ(unopened.append(three, 3), 0u);
    unopened.consume(1);
    EXPECT_TRUE(unopened.empty());
}

TEST(PendingBuffer, FramesChangedInPlaceOrOverwrittenAcrossTheEndKeepTheirNewValuesAfterTheWrap) {
    // The unread run reaches past the end of the ring; frames changed there
    // must still read changed once the front wraps to the ring's start.
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "changed through data()" : "overwritten");
        PendingBuffer pending;
        pending.open(2, 8);
        const std::vector<float> first = numbered(1, 6);
        pending.append(first.data(), 6);
        pending.consume(5);
        const std::vector<float> more = numbered(7, 6);
        pending.append(more.data(), 6);  // frames 6..12: 6..8 before the ring's end, 9..12 past it
        std::deque<float> expected;
        for (float v : numbered(6, 7)) expected.push_back(v);
        const std::vector<float> replacement = numbered(100, 4);  // for frames 7..10
        if (inPlace) {
            for (size_t i = 0; i < replacement.size(); ++i) pending.data()[2 + i] = replacement[i];
            pending.rewrote(1, 4);
        } else {
            pending.overwrite(1, replacement.data(), 4);
        }
        for (size_t i = 0; i < replacement.size(); ++i) expected[2 + i] = replacement[i];
        expectUnread(pending, expected);
        for (uint32_t step : {3u, 1u}) {  // the front wraps to the start, then moves on
            const std::vector<float> filler = numbered(200, step);
            pending.consume(step);
            pending.append(filler.data(), step);
            expected.erase(expected.begin(), expected.begin() + 2 * step);
            expected.insert(expected.end(), filler.begin(), filler.end());
            expectUnread(pending, expected);
        }
    }
}

TEST(PendingBuffer, TruncateKeepsTheOldestFrames) {
    PendingBuffer pending;
    pending.open(2, 6);
    const std::vector<float> frames = numbered(1, 5);
    pending.append(frames.data(), 5);
    pending.consume(2);
    pending.truncate(2);
    expectUnread(pending, {3.0f, -3.0f, 4.0f, -4.0f});
    pending.truncate(9);
    EXPECT_EQ(pending.frames(), 2u);
}

}  // namespace

}  // namespace pending_buffer_test
