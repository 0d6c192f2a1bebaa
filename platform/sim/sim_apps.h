#pragma once
// Simulated applications beyond a bare process: an application model id (a
// packaged app), top-level windows, whether the engine may open the process,
// and the executable's version description and icon. Processes live in
// machine.json's "processes" section, executables (keyed by the lower-cased
// path) in "executables", so tests, `vocari-sim` and the engine see one machine.
// Functions return an empty string on success, else the reason.
#include <string>
#include <vector>

#include "platform/win/types.h"

struct SimWindow {
    std::string title;
    bool toolWindow = false;
    bool owned = false;  // has an owner window (a dialog, a pop-up)
};

struct SimApp {
    DWORD pid = 0;
    std::string image;          // Windows form: C:\Games\x.exe
    std::string appModelId;     // empty: not packaged
    std::string appsFolderName; // what the Apps folder calls a packaged app
    bool elevated = false;      // runs as administrator: the engine cannot open it
    std::vector<SimWindow> windows;
};

struct SimExecutable {
    std::string description;     // FileDescription; empty: no version resource
    bool noTranslation = false;  // a version resource without a translation table
    std::string iconColor;       // "#rrggbb": the shell shows a square icon of it; empty: no icon
};

// Starts (or replaces) the process, and creates its executable's file on the
// simulated drive so the file exists.
std::string startSimApp(const SimApp& app);
std::string describeSimExecutable(const std::string& path, const SimExecutable& exe);

// Readers for the stand-ins; false when there is no such process or file.
bool simAppOf(DWORD pid, SimApp& app);
std::vector<SimApp> simApps();
bool simExecutableOf(const std::string& path, SimExecutable& exe);
