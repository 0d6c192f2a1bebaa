#pragma once
// The lasso store file: which applications this program moved onto a virtual
// device, which lassos wait for their application, which applications were
// seen or picked, where each one's saved routing last pointed, which the user
// took off the list and the names given to them. These are the file's shapes
// and the work on the file itself; AppRouting holds the sections in memory.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct SeenApp {
    std::string identity;
    std::string displayName;
    std::string exePath;
    std::string icon;
    bool isPackaged = false;
    int64_t lastSeenUnix = 0;
    bool chosen = false;
};

enum class StoreState { Ready = 0, Unread = 1, Unparsable = 2 };
enum class ReadOutcome { Read = 0, Missing = 1, Unreadable = 2 };

// The sections, in memory and as one file gives them.
struct StoreSections {
    std::set<std::string> assigned;
    std::map<std::string, std::string> pending;
    std::map<std::string, SeenApp> seen;
    std::map<std::string, std::string> lastEndpoint;
    std::map<std::string, int64_t> removed;  // by stable key
    std::map<std::string, std::string> names;  // by stable key
    nlohmann::json otherKeys = nlohmann::json::object();
};

struct LoadedStore : StoreSections {
    std::vector<std::string> forgotten;
};

// VOCARI_LASSO_STORE, else <local app data>/vocari/lasso-assignments.json; empty when neither.
std::string lassoStorePath();
// stage is "opened" or "read in full"; error the Windows error (0 when none).
ReadOutcome readFileFully(const std::string& path, std::string& text, std::string& stage, uint32_t& error);
// The error text stays empty when the text parsed; what was read before a failure stays in `loaded`.
void parseLassoStore(std::string& error, const std::string& text, LoadedStore& loaded);
// The whole document as the file holds it: two-space indent, keys in order, no final newline.
std::string serializeLassoStore(const StoreSections& sections);
bool moveAsideUnreadable(const std::string& path, std::string& suffix, uint32_t& error);
void logStoreNotSaved(const std::string& reason, uint32_t error);
std::string mmDeviceIdPart(const std::string& text);
// True only when the executable is known to be gone from a present local drive.
bool exeIsMissing(const std::string& path, bool isPackaged);
// Prints one line on standard output and flushes it at once.
void printStoreLine(const std::string& line);
