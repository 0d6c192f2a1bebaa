/*
 * Checks how two snapshots of the drop counters become a list of drop sites, and how a site is put
 * into words. The first test sets counters of several kinds before and after and pins both the
 * counts and the order of the sites. The second pins the text for each state an entry can have in
 * its table, and the joined form.
 */
#include "engine/diagnostics/drop_sites.h"

#include <gtest/gtest.h>

namespace drop_sites_test {

namespace {

std::vector<DropSite> diff(const DropWatchSnapshot& a, const DropWatchSnapshot& b) {
    std::vector<DropSite> sites;
    diffDropSites(a, b, sites);
    return sites;
}

TEST(DropSites, IncreasesAreCountedAndAResetCounterCountsWhatItHoldsNow) {
    DropWatchSnapshot before, after;
    before.routes.at(2, 1)[kRouteZeroFills] = 500;
    // A fall from 500 to 20 counts as 20 new drops, not as a difference.
    after.routes.at(2, 1)[kRouteZeroFills] = 20;  // the engine reset it
    before.mixStalls = 4;
    after.mixStalls = 7;
    before.routes.at(0, 6)[kRouteSnaps] = 0xFFFFFFFEu;  // read as 32 bits, the count wraps
    after.routes.at(0, 6)[kRouteSnaps] = 3;
    before.inputMarkers[4] = {1, 2, 3, 4};
    after.inputMarkers[4] = {1, 9, 3, 8};  // two markers moved: two drops, whatever the distance
    after.inputLosses[4] = {5, 0, 1};
    after.busWriteFails[2] = 1;

    const std::vector<DropSite> sites = diff(before, after);
    // Routes come out by channel, so channel 0 leads although channel 2 was set first.
    ASSERT_EQ(sites.size(), 5u);
    // Routes first (channel by strip), then inputs, the engine-wide kinds, the buses.
    EXPECT_EQ(sites[0].kind, kDropSafetySnap);
    EXPECT_EQ(sites[0].count, 5u) << "2 snaps before the wrap and 3 after";
    EXPECT_EQ(sites[1].kind, kDropZeroFill);
    EXPECT_EQ(sites[1].channel, 2);
    EXPECT_EQ(sites[1].strip, 1);
    EXPECT_EQ(sites[1].count, 20u);
    EXPECT_EQ(sites[2].kind, kDropInputLost);
    EXPECT_EQ(sites[2].channel, 4);
    EXPECT_EQ(sites[2].strip, -1);
    // One site gathers the input's losses: 2 markers moved, plus 5 + 0 + 1 from inputLosses, makes
    // 8.
    EXPECT_EQ(sites[2].count, 8u);
    EXPECT_EQ(sites[3].kind, kDropMixStall);
    EXPECT_EQ(sites[3].count, 3u);
    EXPECT_EQ(sites[4].kind, kDropBusWriteFail);
    EXPECT_EQ(sites[4].strip, 8) << "bus 2 is strip 8";

    // The counters in this snapshot are not zero; only a change between the two makes a site.
    EXPECT_TRUE(diff(after, after).empty()) << "nothing moved, no site";
}

// A channel or strip of -1 is left out of the text. The cause shows only for a settling entry, and
// the unknown cause 99 reads as "none".
TEST(DropSites, TextsNameTheKindThePlaceTheCountAndTheState) {
    struct Case {
        DropEntry entry;
        const char* text;
    };
    const Case cases[] = {
        {{kDropZeroFill, 2, 7, 3, kDropSettling, kCauseStreamOpen, 0}, "zero_fill ch2->strip7 x3 (settling: stream open)"},
        {{kDropZeroFill, 2, 1, 4, kDropAudible, 0, 0}, "zero_fill ch2->strip1 x4"},
        {{kDropZeroFill, 2, 8, 4, kDropAudible, 0, 1},
         "zero_fill ch2->strip8 x4 (bus recording not measured, counted as recorded)"},
        {{kDropInputLost, 0, -1, 1, kDropSilent, 0, 0}, "input_lost ch0 x1 (silent)"},
        {{kDropOutputDrop, -1, 5, 2, kDropNotRecorded, 0, 0}, "output_drop strip5 x2 (not recorded)"},
        {{kDropMixStall, -1, -1, 1, kDropReportOnly, 0, 0}, "mix_stall x1 (report only)"},
        {{kDropZeroFill, 3, 0, 1, kDropSoundStopped, 0, 0}, "zero_fill ch3->strip0 x1 (sound stopped)"},
        {{kDropBusWriteFail, -1, 9, 1, kDropSettling, 99, 0}, "bus_write_fail strip9 x1 (settling: none)"},
    };
    for (const Case& c : cases) EXPECT_EQ(dropSiteText(c.entry), c.text);
    // Entries keep the order they are given in, each with its own state in brackets.
    EXPECT_EQ(joinDropSites({cases[1].entry, cases[5].entry}), "zero_fill ch2->strip1 x4, mix_stall x1 (report only)");
}

}  // namespace

}  // namespace drop_sites_test
