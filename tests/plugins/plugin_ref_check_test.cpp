// Which texts can name a plugin before any child is started for them: a
// bundle or a ".vst3" file that is there, named alone or by a reference.
#include "engine/plugins/plugin_ref_check.h"

#include <gtest/gtest.h>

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
    const struct {
        std::string text;
        bool names;
    } cases[] = {
        {bundle, true},
        {single, true},
        {bundle + "|00000001|ffffffff|Gain", true},
        {ladspa, false},
        {dir.file("folder"), false},
        {dir.file("missing.vst3"), false},
        {dir.file("missing.vst3") + "|00000001|ffffffff|Gain", false},
        {bundle + "|not-a-reference", false},  // a plain path, and no such file
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesVst3File(c.text), c.names) << c.text;
}

}  // namespace plugin_ref_check_test
