#pragma once
// What DllCanUnloadNow weighs: live objects (drivers, their states, class
// factories) and LockServer locks, plus the module handle kept at load.
#include <atomic>
#include <cstdint>

#include "platform/win/module.h"

extern std::atomic<uint32_t> g_objectCount;
extern std::atomic<uint32_t> g_lockCount;
extern HMODULE g_module;
