#pragma once
// The stable key of an identity: its path with version-numbered and generated
// folder names folded to fixed patterns, so that a name, a removal or a lasso
// given to an application outlives its updates.
#include <string>

std::string stableKeyOfPath(const std::string& identity);

// The parts of the rule, one path segment (or text) each.
bool packageFolderKey(const std::string& segment, std::string& key);
bool versionedSegmentPattern(const std::string& segment, std::string& pattern);
bool isVersionFolder(const std::string& text);
bool isOpaquePathSegment(const std::string& segment);
