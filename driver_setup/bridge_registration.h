#pragma once
// Registering the ASIO bridge library with the system's regsvr32, so audio
// workstations find it as an ASIO driver.
#include <string>

// True when regsvr32 succeeded, and also when the bridge file is absent
// (an installation without it is complete).
bool registerAsioBridge(const std::string& bridgePath, bool unregister);
