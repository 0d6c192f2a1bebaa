#pragma once
// Whether a plugin reference can name a plugin at all, judged without loading
// it: the test the scan applies to list a file, which a child's loader applies
// again before it opens one. A reference that fails it would only start a
// child that loads nothing.
#include <string>

// The file of a "file|uniqueid|deprecatedid|name" reference, or else the whole
// text, exists and is a ".vst3" file or bundle.
bool namesVst3File(const std::string& pluginRef);
