#pragma once
// Starting the engine program again as one of its own worker children: the
// program's path, a command line every argument of which the child reads back
// exactly, the jobs that tie children to the engine, and the suspended start
// that places a child in its job before it runs. Stateless; any thread.
#include <string>
#include <vector>

#include "platform/win/handles.h"

// The running program's full path as UTF-8; empty when it cannot be read exactly.
std::string engineExePath();
// Always quoted, so the child's parser gives back the text unchanged.
WideString quoteCommandLineArgument(const WideString& text);
// Quoted program, the option as it is, then each argument quoted; empty when
// the path or any argument is not valid UTF-8.
WideString buildWorkerCommandLine(const std::string& programPath, const std::string& option,
                                  const std::vector<std::string>& arguments);
// A job whose members die when its last handle closes, and, when asked, at an
// unhandled exception; null on failure.
HANDLE createWorkerJob(bool dieOnUnhandledException);
// Starts the child suspended, places it in `job` (may be null) and lets it
// run. `standardOutput` and `standardError` (each may be null, and they may
// be the same pipe) are the only handles it inherits: with either given, a
// standard stream without one has no place to write; with neither, the child
// writes to the engine's own streams. A child that cannot join its job is
// ended before it runs and the launch fails.
bool launchInJob(const WideString& commandLine, HANDLE job, HANDLE standardOutput, HANDLE standardError,
                 HANDLE& process);
// The one job of every plugin and segment child, made on first use and kept
// for the engine's life; null when it could not be made (never retried).
HANDLE sharedWorkerJob();
// The engine's last act: whatever is still in the shared job (a process a
// plugin started of its own) dies, and the job's handle closes, so the
// engine leaves no process behind. Later starts get no job and fail.
void endSharedWorkerJob();
