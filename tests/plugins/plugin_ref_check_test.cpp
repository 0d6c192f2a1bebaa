// Which texts can name a plugin before any child is started for them: a
// bundle that holds its module or a regular ".vst3" file, named alone or by a
// reference.
#include "engine/plugins/plugin_ref_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/plugins/link_harness.h"
#include "tests/support/temp_dir.h"

namespace plugin_ref_check_test {

TEST(PluginRefCheck, OnlyAVst3FileOrBundleThatIsThereNamesAPlugin) {
    TempDir dir;
    const std::string bundle = fixturePlugin("VocariFixtureGain");
    const std::string single = dir.file("single.vst3"), ladspa = dir.file("ladspa.so");
    std::ofstream(single) << "module";
    std::ofstream(ladspa) << "module";
    std::filesystem::create_directory(dir.file("folder"));
    // Named like plugins, but a child would wait on the pipe or find no module.
    ASSERT_EQ(mkfifo(dir.file("pipe.vst3").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("empty.vst3"));
    std::filesystem::create_directories(dir.file("hollow.vst3/Contents/x86_64-linux/hollow.so"));
    std::filesystem::create_directories(dir.file("made.vst3/Contents/x86_64-linux"));
    std::ofstream(dir.file("made.vst3/Contents/x86_64-linux/made.so")) << "module";
    const struct {
        std::string text;
        bool names;
    } cases[] = {
        {bundle, true},
        {single, true},
        {bundle + "|00000001|ffffffff|Gain", true},
        {ladspa, false},
        {dir.file("made.vst3"), true},
        {dir.file("folder"), false},
        {dir.file("pipe.vst3"), false},
        {dir.file("pipe.vst3") + "|00000001|ffffffff|Gain", false},
        {dir.file("empty.vst3"), false},
        {dir.file("hollow.vst3"), false},
        {dir.file("missing.vst3"), false},
        {dir.file("missing.vst3") + "|00000001|ffffffff|Gain", false},
        {bundle + "|not-a-reference", false},  // a plain path, and no such file
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesVst3File(c.text), c.names) << c.text;
}

}  // namespace plugin_ref_check_test
