// A console line that repeats thousands of times a second shows at most once
// a second, with the repeats between counted, and none of them lost.
#include <gtest/gtest.h>

#include "engine/base/line_fold.h"

namespace line_fold_test {

TEST(LineFold, RepeatsWithinASecondAreCountedIntoOneLine) {
    LineFold fold("gone");
    EXPECT_EQ(fold.note(5000), "gone");
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(fold.note(5000 + i % 1000), "") << i;
    EXPECT_EQ(fold.due(5999), "");
    EXPECT_EQ(fold.due(6000), "gone (5000 times since the last such line)");
    EXPECT_EQ(fold.due(9000), "") << "nothing more was counted";

    // A repeat within a second of the count's line waits for the next one.
    EXPECT_EQ(fold.note(6500), "");
    EXPECT_EQ(fold.due(6999), "");
    EXPECT_EQ(fold.due(7000), "gone (1 time since the last such line)");

    // After a quiet second the line is printed as it is.
    EXPECT_EQ(fold.note(8000), "gone");
}

TEST(LineFold, ARepeatASecondLaterPrintsTheCountWithoutAnyoneAsking) {
    LineFold fold("gone");
    EXPECT_EQ(fold.note(0), "gone");
    EXPECT_EQ(fold.note(10), "");
    EXPECT_EQ(fold.note(999), "");
    EXPECT_EQ(fold.note(1000), "gone (3 times since the last such line)");
    EXPECT_EQ(fold.note(1500), "");
    EXPECT_EQ(fold.due(1999), "");
    EXPECT_EQ(fold.note(2000), "gone (2 times since the last such line)");
}

}  // namespace line_fold_test
