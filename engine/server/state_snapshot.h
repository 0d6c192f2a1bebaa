#pragma once
// The state_snapshot reply: the whole mixer, the persona requests and the
// companion topics in one message, for a client that (re)connects and has no
// earlier state_changed broadcasts to go by.
#include <string>

class EngineServer;

// Compact JSON with keys in byte order. Takes the engine mutex (inside the
// mixer copy), then the persona and topic mutexes, one at a time.
std::string buildStateSnapshot(EngineServer& server);
