#pragma once
// A built program placed in a test's own folder, so that what it writes
// beside itself (a crash dump) lands there and never in the build's bin/.
#include <string>

#include "tests/support/temp_dir.h"

// `folder`/`name`: a hard link to the built program where the file system
// allows one, else a copy. Throws when neither can be made.
std::string privateProgram(const TempDir& folder, const std::string& name = "vocari-engine");
