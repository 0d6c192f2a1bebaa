#pragma once
// The names in a folder, sorted: what a test expects a write to have left.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

inline std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}
