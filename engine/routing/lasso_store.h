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
// TooLarge: the file is past the size asked for and was not read.
enum class ReadOutcome { Read = 0, Missing = 1, Unreadable = 2, TooLarge = 3 };

// The largest store that is read: 8 MiB. One application takes at most some
// 7.7 KB of the file (its seen entry with its 32x32 icon as a PNG in Base64,
// 5.6 KB when the image does not compress at all, two paths of up to 260
// characters, and its lines in the other five sections) and some 3.3 KB
// typically, so the bound holds over a thousand applications at worst and
// about 2,500 typically; the engine itself writes only what its user did.
// Anything larger is no store of this program's, and reading it would hold
// the start and take many times its size in memory.
constexpr uint64_t kLassoStoreMaxBytes = uint64_t(8) << 20;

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
// Only an ordinary file is read; one of more than maxBytes is left unread.
ReadOutcome readFileFully(const std::string& path, std::string& text, std::string& stage, uint32_t& error,
                          uint64_t maxBytes = UINT64_MAX);
// The error text stays empty when the text parsed; what was read before a failure stays in `loaded`.
void parseLassoStore(std::string& error, const std::string& text, LoadedStore& loaded);
// The whole document as the file holds it: two-space indent, keys in order, no final newline.
std::string serializeLassoStore(const StoreSections& sections);
bool moveAsideUnreadable(const std::string& path, std::string& suffix, uint32_t& error);
// The "not saved" line; `file`, when given, is the file that stopped the save,
// named with what stands there when that is not an ordinary file.
void logStoreNotSaved(const std::string& reason, uint32_t error, const std::string& file = {});
std::string mmDeviceIdPart(const std::string& text);
// True only when the executable is known to be gone from a present local drive.
bool exeIsMissing(const std::string& path, bool isPackaged);
// Prints one line on standard output and flushes it at once.
void printStoreLine(const std::string& line);
