#pragma once
// A write past the process's file size limit sends SIGXFSZ, whose default
// ends the process with the file cut at the limit. While a FileSizeSignalHeld
// lives, that signal is held back on the calling thread: the write fails
// with EFBIG ("File too large") as on a full disk, and the signal it raised
// is taken away before the thread lets the signal through again.
#include <signal.h>

class FileSizeSignalHeld {
public:
    FileSizeSignalHeld();
    ~FileSizeSignalHeld();
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t before{};
};
