#pragma once
// Whether a plugin reference can name a plugin at all, judged without loading
// it or starting anything: a child started for a reference that fails it
// loads nothing, or hangs opening something that is not a file.
#include <string>

// The file of a "file|uniqueid|deprecatedid|name" reference, or else the whole
// text, is named ".vst3" and is a regular file or a bundle folder that holds
// its module as a regular file.
bool namesVst3File(const std::string& pluginRef);
