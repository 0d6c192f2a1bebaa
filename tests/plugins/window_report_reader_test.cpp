// The engine's reading of a child's window reports: the seven newest of what
// is unread, the rest counted lost, and what the child may have rewritten
// while the engine copied dropped as lost too.
#include "engine/plugins/window_report_reader.h"

#include <gtest/gtest.h>

#include <memory>

namespace window_report_reader_test {

namespace {

struct ReportRing {
    std::unique_ptr<LinkHeader> header = std::make_unique<LinkHeader>();
    uint32_t cursor = 0;
    // The child's side: report n goes into entry n mod 8, then it is counted.
    void write(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = header->windowReportCount;
            header->windowReports[n % kWindowReportRing] = WindowReport{n, 1, int32_t(n), 0, 320, 180, 1};
            header->windowReportCount = n + 1;
        }
    }
    std::vector<uint32_t> read(uint32_t& lost) {
        std::vector<WindowReport> out;
        readWindowReportRing(*header, cursor, out, lost);
        std::vector<uint32_t> ids;
        for (const WindowReport& r : out) ids.push_back(r.nodeId);
        return ids;
    }
};

}  // namespace

TEST(WindowReportReader, KeepsTheSevenNewestOfWhatIsUnread) {
    const struct {
        uint32_t before, written;
        std::vector<uint32_t> ids;
        uint32_t lost;
    } cases[] = {
        {0, 0, {}, 0},
        {0, 3, {0, 1, 2}, 0},
        {0, 7, {0, 1, 2, 3, 4, 5, 6}, 0},
        {0, 8, {1, 2, 3, 4, 5, 6, 7}, 1},
        {0, 9, {2, 3, 4, 5, 6, 7, 8}, 2},
        {5, 9, {7, 8, 9, 10, 11, 12, 13}, 2},
        {0, 30, {23, 24, 25, 26, 27, 28, 29}, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " read, then " << c.written << " written");
        ReportRing ring;
        ring.write(c.before);
        uint32_t lost = 99;
        ring.read(lost);
        ring.write(c.written);
        EXPECT_EQ(ring.read(lost), c.ids);
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(ring.read(lost), std::vector<uint32_t>{}) << "everything was read";
        EXPECT_EQ(lost, 0u);
    }
}

TEST(WindowReportReader, CountsAsLostWhatTheChildRewroteDuringTheCopy) {
    const struct {
        uint32_t countAfter;
        size_t kept;
    } cases[] = {{17, 7}, {18, 6}, {20, 4}, {24, 0}, {40, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.countAfter);
        // A copy of reports 10..16, begun when the count read 17.
        std::vector<WindowReport> copy;
        for (uint32_t n = 10; n < 17; ++n) copy.push_back(WindowReport{n, 1, 0, 0, 0, 0, 0});
        EXPECT_EQ(dropRewrittenReports(copy, 10, c.countAfter), uint32_t(7 - c.kept));
        ASSERT_EQ(copy.size(), c.kept);
        if (!copy.empty()) {
            EXPECT_EQ(copy.back().nodeId, 16u);
            EXPECT_EQ(copy.front().nodeId, uint32_t(17 - c.kept));
        }
    }
}

}  // namespace window_report_reader_test
