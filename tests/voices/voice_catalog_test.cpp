/*
 * Checks that concurrent calls to voiceCatalog() all yield the same object, and that findVoice
 * returns a pointer to the matching element of the list it is given, or null.
 */
#include "engine/voices/voice_catalog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace voice_catalog_test {

TEST(VoiceCatalog, EveryCallReturnsTheOneListEvenFromManyThreads) {
    std::vector<const VoiceCatalog*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of a vector that is not resized, so no lock is needed, and the joins come before the
    // reads.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &voiceCatalog(); });
    for (auto& t : threads) t.join();
    for (const VoiceCatalog* c : seen) EXPECT_EQ(c, &voiceCatalog());
}

TEST(VoiceCatalog, LookupMatchesExactBytesOnly) {
    VoiceCatalog catalog(3);
    catalog[0].id = "deep";
    catalog[1].id = "rpm45";
    catalog[2].id = "plainsong";
    EXPECT_EQ(findVoice(catalog, "deep"), &catalog[0]);
    EXPECT_EQ(findVoice(catalog, "rpm45"), &catalog[1]);
    EXPECT_EQ(findVoice(catalog, "plainsong"), &catalog[2]);
    for (const char* miss : {"", "Deep", "DEEP", " deep", "deep ", "dee", "deeps"})
        EXPECT_EQ(findVoice(catalog, miss), nullptr) << '"' << miss << '"';
    EXPECT_EQ(findVoice(voiceCatalog(), ""), nullptr);
}

}  // namespace voice_catalog_test
