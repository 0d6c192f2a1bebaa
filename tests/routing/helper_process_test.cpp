/*
 * Pins down how helpers are told from applications by file name, path and display name, and which
 * executables count as the engine's own or as internal tools.
 */
#include "engine/routing/helper_process.h"

#include <gtest/gtest.h>

namespace helper_process_test {

namespace {

struct HelperCase {
    const char* exe;
    const char* path;
    const char* name;
    bool helper;
};

TEST(HelperProcess, WordsInTheFileOrDisplayNameAndTheWindowsFolder) {
    // Capitals divide a file name into words, so SuiteUpdateSetup.exe is a helper while the same
    // name in lower case is not. The Windows folder must match as a whole name: c:\windowsapps
    // does not count. In the display name Updater and Updates count, Updating does not.
    const HelperCase cases[] = {
        {"GameWebHelper.exe", "c:\\games\\gamewebhelper.exe", "Game", true},
        {"SuiteUpdateSetup.exe", "c:\\suite\\suiteupdatesetup.exe", "Suite", true},
        {"suiteupdatesetup.exe", "c:\\suite\\suiteupdatesetup.exe", "Suite", false},
        {"ghost.exe", "c:\\g\\ghost.exe", "Ghost", true},  // the run ends with "host"
        {"notepad.exe", "c:\\windows\\system32\\notepad.exe", "Notepad", true},
        {"tool.exe", "c:\\windowsapps\\tool.exe", "Tool", false},
        {"chat.exe", "c:\\apps\\chat.exe", "Chat Updater", true},
        {"chat.exe", "c:\\apps\\chat.exe", "Chat Updates", true},
        {"chat.exe", "c:\\apps\\chat.exe", "Chat Updating", false},
        {"chat.exe", "c:\\apps\\chat.exe", "Chat", false},
        {"HTMLParser.exe", "c:\\a\\htmlparser.exe", "P", false},
        {"ABC12Monitor.exe", "c:\\a\\abc12monitor.exe", "P", true},
        {"SyncThing.exe", "c:\\a\\syncthing.exe", "P", true},  // the chunk Sync
        {"player.exe", "c:\\apps\\player.exe", "Player", false},
    };
    for (const HelperCase& c : cases)
        EXPECT_EQ(isHelperProcess(c.exe, c.path, c.name), c.helper) << c.exe << " / " << c.name;
}

TEST(HelperProcess, OwnProcessesAndTools) {
    EXPECT_TRUE(isOwnProcessName("vocari-engine.exe"));
    EXPECT_TRUE(isOwnProcessName("applicationframehost.exe"));
    EXPECT_FALSE(isOwnProcessName("Vocari.exe"));
    EXPECT_TRUE(isInternalToolExe("c:\\tools\\vocari-sim.exe"));
    // The tool's file name has to end the path, so the same name followed by .bak is no match.
    EXPECT_FALSE(isInternalToolExe("c:\\tools\\vocari-sim.exe.bak"));
}

}  // namespace

}  // namespace helper_process_test
