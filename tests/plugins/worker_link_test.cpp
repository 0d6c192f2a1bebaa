/*
 * Checks what the engine and a plugin worker share: the mapping's name and header, and the segment
 * descriptions kept in it. Child processes are used where one process cannot prove the point,
 * namely opening the mapping by name and seeing a name counter at its start. The descriptions are
 * tested on a plain heap area, with no child.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <sstream>

#include "engine/plugins/segment_descs.h"
#include "engine/plugins/worker_link_objects.h"
#include "tests/support/child_process.h"

namespace worker_link_test {

TEST(WorkerLink, AnotherProcessOpensTheMainMappingByName) {
    WorkerLinkObjects link;
    ASSERT_TRUE(link.create(480, 2, 48000, true));
    // rfind from position 0 can match only at the start, so this is a prefix test; the number
    // after the pid is left open.
    EXPECT_EQ(link.mainName.rfind("Local\\VocariPlugShm_" + std::to_string(getpid()) + "_", 0), 0u);
    EXPECT_EQ(link.header->parentPid, static_cast<uint32_t>(getpid()));
    ChildProcess reader({builtProgram("vocari-worker-probe"), "open-link", link.mainName});
    ASSERT_TRUE(reader.wait());
    EXPECT_EQ(reader.exitCode(), 0);
    EXPECT_EQ(reader.out(), "50424731 16\n");
    // The probe's 50424731 is this same word: little-endian memory holds it as 31 47 42 50, which
    // reads 1GBP.
    EXPECT_EQ(std::memcmp(link.header, "1GBP", 4), 0);
}

TEST(WorkerLink, AFreshEnginesFirstNamesEndInZeroAndOne) {
    // One counter serves both kinds of name, so the mapping takes 0 and the event 1; only a new
    // process is sure to start there.
    ChildProcess fresh({builtProgram("vocari-worker-probe"), "names"});
    ASSERT_TRUE(fresh.wait());
    std::istringstream lines(fresh.out());
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    const std::string pid = std::to_string(fresh.pid());
    EXPECT_EQ(first, "Local\\VocariPlugShm_" + pid + "_0");
    EXPECT_EQ(second, "Local\\VocariPlugEvt_" + pid + "_1");
}

TEST(WorkerLink, DescriptionsKeepReferencesUpTo511Bytes) {
    auto area = std::make_unique<SegmentArea>();
    // From a zeroed generation, one complete write must give 2.
    std::memset(static_cast<void*>(area.get()), 0, sizeof(SegmentArea));
    const std::string longest(511, 'r');
    ASSERT_TRUE(writeSegmentDescs(*area, {{4, 0, true, "", false}, {5, 41, false, longest, true}}));
    EXPECT_EQ(area->descGeneration, 2u);
    const auto read = readSegmentDescs(*area);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_TRUE((*read)[0].bypassed);
    EXPECT_EQ((*read)[1].pluginRef, longest);
    EXPECT_TRUE((*read)[1].locked);

    EXPECT_FALSE(writeSegmentDescs(*area, {{5, 41, false, std::string(512, 'r'), false}}));
    EXPECT_FALSE(readSegmentDescs(*area));
    // A generation caught mid-write is never read.
    ASSERT_TRUE(writeSegmentDescs(*area, {{4, 0, false, "", false}}));
    // 2 or any even value marks a finished write; one more makes it odd.
    ++area->descGeneration;
    EXPECT_FALSE(readSegmentDescs(*area));
}

}  // namespace worker_link_test
