#pragma once
// Where Windows looks for a library named without a folder: the program's
// folder, the system folder, the current folder, then each folder of PATH.
#include <string>

// The file to load for `name`: unchanged when it names a folder, else the
// first file of that name in Windows' search; empty when there is none, so a
// bare name never reaches the Linux loader's own search.
std::string libraryFileToLoad(const std::string& name);
