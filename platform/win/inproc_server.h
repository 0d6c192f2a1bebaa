#pragma once
// In-process COM servers: the exports a server library provides and the
// loader that CoCreateInstance uses for classes registered under
// HKEY_CLASSES_ROOT CLSID\{...}\InprocServer32 (the library is loaded and
// asked through its DllGetClassObject).
#include "platform/win/com.h"

#define STDAPI extern "C" __attribute__((visibility("default"))) HRESULT

using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out);
using DllRegisterServerFn = HRESULT (*)();
using DllCanUnloadNowFn = HRESULT (*)();

// Installs the loader as COM's class lookup hook (done once, on first use of
// the registry functions; calling it again does no harm).
void installInprocServerLoader();
// The loader itself: REGDB_E_CLASSNOTREG when the class is not registered.
HRESULT createInprocServerObject(REFCLSID clsid, REFIID iid, void** out);

// Unloads every library loaded for CoCreateInstance whose DllCanUnloadNow says
// S_OK, as hosts call from time to time.
void CoFreeUnusedLibraries();

// The system's regsvr32 on this machine: registers, or with "/u" unregisters,
// the library named by the last argument. Without "/s" it says on standard
// error what it did or why it failed; "/?" and "--help" print its usage.
// Exit codes: 0 done, 1 bad arguments, 3 the library does not load, 4 it
// lacks the export, 5 the export failed.
int runRegsvr32(int argc, const char* const* argv);
