// Which texts can name a plugin a child could load, judged before any child
// is started for them: a bundle folder whose module is a shared object built
// for this machine, named alone or by a reference. A child looks for the
// module inside the folder whatever it is given, so a single file never loads.
#include "engine/plugins/plugin_ref_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/plugins/vst3_bundle.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/temp_dir.h"

namespace plugin_ref_check_test {

namespace {

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A bundle folder `name`.vst3 whose module holds `module`.
std::string bundleHolding(const TempDir& dir, const std::string& name, const std::string& module) {
    const std::string bundle = dir.file(name + ".vst3");
    std::filesystem::create_directories(std::filesystem::path(vst3BundleModule(bundle)).parent_path());
    std::ofstream(vst3BundleModule(bundle), std::ios::binary) << module;
    return bundle;
}

// A real module's bytes with the header byte at `at` made `value`.
std::string changedAt(std::string module, size_t at, char value) {
    module[at] = value;
    return module;
}

}  // namespace

TEST(PluginRefCheck, OnlyABundleWhoseModuleIsAMachinesSharedObjectNamesAPlugin) {
    TempDir dir;
    const std::string bundle = fixturePlugin("VocariFixtureGain");
    const std::string module = bytesOf(vst3BundleModule(bundle));
    ASSERT_GT(module.size(), 64u);
    const std::string single = dir.file("single.vst3"), empty = dir.file("e.vst3"), ladspa = dir.file("ladspa.so");
    std::ofstream(single, std::ios::binary) << module;
    std::ofstream{empty};
    std::ofstream(ladspa) << "module";
    std::filesystem::create_directory(dir.file("folder"));
    // Named like plugins, but a child would wait on the pipe or find no module.
    ASSERT_EQ(mkfifo(dir.file("pipe.vst3").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("empty.vst3"));
    std::filesystem::create_directories(dir.file("hollow.vst3/Contents/x86_64-linux/hollow.so"));
    std::filesystem::create_directories(dir.file("piped.vst3/Contents/x86_64-linux"));
    ASSERT_EQ(mkfifo(dir.file("piped.vst3/Contents/x86_64-linux/piped.so").c_str(), 0600), 0);
    const struct {
        std::string text;
        bool names;
    } cases[] = {
        {bundle, true},
        {bundle + "|00000001|ffffffff|Gain", true},
        {bundleHolding(dir, "copied", module), true},
        {single, false},  // the very module, but not in a bundle
        {empty, false},
        {bundleHolding(dir, "zero", ""), false},
        {bundleHolding(dir, "text", "module"), false},
        {bundleHolding(dir, "cut", module.substr(0, 12)), false},
        {bundleHolding(dir, "thirtytwo", changedAt(module, 4, 1)), false},      // a 32-bit object
        {bundleHolding(dir, "bigendian", changedAt(module, 5, 2)), false},
        {bundleHolding(dir, "program", changedAt(module, 16, 2)), false},       // an executable
        {bundleHolding(dir, "arm", changedAt(module, 18, char(183))), false},   // built for another machine
        {ladspa, false},
        {dir.file("folder"), false},
        {dir.file("pipe.vst3"), false},
        {dir.file("pipe.vst3") + "|00000001|ffffffff|Gain", false},
        {dir.file("empty.vst3"), false},
        {dir.file("hollow.vst3"), false},
        {dir.file("piped.vst3"), false},
        {dir.file("missing.vst3"), false},
        {dir.file("missing.vst3") + "|00000001|ffffffff|Gain", false},
        {bundle + "|not-a-reference", false},  // a plain path, and no such file
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesLoadablePlugin(c.text), c.names) << c.text;
}

}  // namespace plugin_ref_check_test
