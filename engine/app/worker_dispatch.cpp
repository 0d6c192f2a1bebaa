/*
 * Decides from the command line whether this process is a worker child, and runs that worker to
 * its exit code. For a recognised option, dispatchWorkerMode names the crash dump first, then has
 * readArgsExactly rebuild the arguments, and only then calls the worker with them. The narrow argv
 * serves to find the option, while the worker's values come from the wide command line, so a path
 * outside the ANSI code page survives.
 */
#include "engine/app/worker_dispatch.h"

#include <cstdio>
#include <cstring>

#include "engine/app/crash_handlers.h"
#include "engine/base/console_line.h"
#include "engine/base/text_env.h"
#include "engine/plugins/worker_modes.h"
#include "platform/win/process_env.h"
#include "platform/win/text.h"

namespace {

// Index of the first `option` that has at least `follow` arguments after it, or 0.
int findOption(int argc, char** argv, const char* option, int follow) {
    // With argc 3 and follow 1 only index 1 is tried, so the values after a found option exist.
    // Index 0 is the program itself, which leaves 0 free to mean "not found".
    for (int i = 1; i <= argc - 1 - follow; ++i)
        if (std::strcmp(argv[i], option) == 0) return i;
    return 0;
}

std::string ansiOf(const WCHAR* wide) {
    // Length -1 makes the count include the terminator: "abc" needs 4, an empty string 1, and a
    // failure gives 0.
    const int need = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 1) return {};
    std::string text(static_cast<size_t>(need), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), need, nullptr, nullptr);
    text.resize(static_cast<size_t>(need - 1));
    return text;
}

// Needs wide to hold argc entries and out to be sized already. Both readings of an argument must
// agree before its slot is overwritten with UTF-8.
bool compareAndConvert(int argc, char** argv, LPWSTR* wide, std::vector<std::string>& out) {
    for (int i = 1; i < argc; ++i) {
        if (ansiOf(wide[i]) != argv[i]) {
            std::fprintf(stderr,
                         "[vocari-engine] argument %d reads differently in the wide command line; refusing rather "
                         "than guess at a path\n",
                         i);
            return false;
        }
        if (!toUtf8(WideString(wide[i]), out[static_cast<size_t>(i)])) {
            std::fprintf(stderr,
                         "[vocari-engine] argument %d is not valid Unicode (it holds an unpaired surrogate), so it "
                         "cannot name a file exactly\n",
                         i);
            return false;
        }
    }
    return true;
}

}  // namespace

bool readArgsExactly(int argc, char** argv, std::vector<std::string>& out) {
    // Sizes out for the indexed writes below; entry 0 keeps its narrow spelling, since the
    // conversion starts at 1.
    out.assign(argv, argv + argc);
    int wideCount = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
    if (!wide) {
        std::fprintf(stderr,
                     "[vocari-engine] cannot read the command line's own spelling (no copy); refusing rather than "
                     "guess at a path\n");
        return false;
    }
    // Differing counts mean the two readings split the line differently, so pairing them by index
    // would compare unrelated arguments.
    if (wideCount != argc) {
        std::fprintf(stderr,
                     "[vocari-engine] cannot read the command line's own spelling (%d arguments against %d); refusing "
                     "rather than guess at a path\n",
                     wideCount, argc);
        LocalFree(wide);
        return false;
    }
    const bool ok = compareAndConvert(argc, argv, wide, out);
    // The array and its strings are one block, so this single call frees them all.
    LocalFree(wide);
    return ok;
}

int dispatchWorkerMode(int argc, char** argv) {
    std::vector<std::string> args;
    if (argc >= 3) {
        if (int i = findOption(argc, argv, "--scan-plugin", 1)) {
            // Named before the arguments are read, so a crash from here on already goes to the
            // child's own dump.
            nameChildCrashDump("scan-plugin");
            if (!readArgsExactly(argc, argv, args))
                return writeScanFailure("its path could not be read exactly from the command line");
            return scanPluginChild(args[static_cast<size_t>(i) + 1]);
        }
    }
    if (argc >= 5) {
        if (int i = findOption(argc, argv, "--run-plugin", 3)) {
            nameChildCrashDump("run-plugin");
            if (!readArgsExactly(argc, argv, args)) return 64;
            const size_t k = static_cast<size_t>(i);
            return pluginChildMain(args[k + 1], args[k + 2], args[k + 3]);
        }
    }
    if (argc >= 4) {
        if (int i = findOption(argc, argv, "--run-segment", 2)) {
            nameChildCrashDump("run-segment");
            if (!readArgsExactly(argc, argv, args)) return 64;
            const size_t k = static_cast<size_t>(i);
            return segmentHostMain(args[k + 1], args[k + 2]);
        }
    }
    if (argc < 2) return kNotAWorker;
    // Catches, for instance, "--run-plugin" with two values instead of three. A "--scan-plugin"
    // without its path is not matched here; it returns kNotAWorker, and runEngine refuses it as it
    // does any argument.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--run-", 6) == 0) {
            printErrLine("[vocari-engine] " + echoed(argv[i]) +
                         " was not served: wrong argument count or unknown worker. Refusing to start an engine.");
            return 64;
        }
    }
    return kNotAWorker;
}
