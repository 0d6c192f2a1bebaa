#pragma once
// Process-wide fault handling installed first in main, for the engine and for
// every worker child: denormals flushed to zero on the main thread, a
// terminate handler that says why the process ends, and an unhandled-exception
// filter that writes engine-crash.dmp beside the program.
#include "platform/win/fault.h"

void installCrashHandlers();
// A worker child names its dump after its mode ("engine-crash-scan-plugin.dmp"),
// so a plugin that crashes a child never replaces the engine's own dump, and
// like the engine's it is replaced by the next crash of that mode: a plugin
// that crashes on every load leaves one file, not one per child. The child's
// FATAL line ends in " (process <id>)", and the dump holds the id too.
// Called on the main thread before the worker starts any other.
void nameChildCrashDump(const char* mode);
[[noreturn]] void onTerminate();
[[noreturn]] void reportTerminateAndAbort();
LONG onUnhandledException(EXCEPTION_POINTERS* pointers);
// Returns EXCEPTION_EXECUTE_HANDLER on every path, so the process ends after the filter.
// Runs inside the fault handler of whichever thread failed: it prints and writes
// by descriptor writes only, never through stdio or the heap.
LONG writeCrashDump(EXCEPTION_POINTERS* pointers);
