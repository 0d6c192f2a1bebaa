#pragma once
// What the plugin scanner knows about a plugin file: the verdict of its scan,
// the plugin classes a good scan found, the files it will not examine again
// and the stamps of the files it need not examine again.
#include <cstdint>
#include <string>
#include <vector>

enum class ScanVerdict : uint32_t { ok = 0, crashed = 1, timedOut = 2, window = 3, notAPlugin = 4, unreadable = 5 };

// The JSON and console name; any value beyond the six reads "unreadable".
const char* verdictName(ScanVerdict verdict);
// Exact, case-sensitive; any other text (the empty text too) is unreadable.
ScanVerdict parseVerdict(const std::string& name);

struct PluginRecord {
    std::string uid;
    std::string ref;
    std::string name;
    std::string manufacturer;
    std::string version;
    std::string category;
    std::string path;
    std::string file;  // key path of the scanned file that produced it
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    bool isInstrument = false;
};

struct BlockedRecord {
    std::string path;
    ScanVerdict verdict = ScanVerdict::crashed;
    std::string detail;
};

struct FileStamp {
    std::string path;
    std::string stamp;
};

// The text unchanged when it is valid UTF-8; otherwise every invalid sequence
// and unpaired surrogate becomes U+FFFD, so paths with bad bytes still have a
// key that JSON can carry.
std::string validUtf8Text(const std::string& text);
