#pragma once
// Whether a voice model path may be opened. A path that names a FIFO, a
// device or a folder would block or mislead the voice build worker that opens
// it (a FIFO's open waits for a writer for ever), so such paths are refused
// before anything opens them. Looking costs no open and never blocks; the
// open that follows judges the opened file again (ModelFile), since the path
// may change in between.
#include <sys/types.h>

#include <string>

// Empty when the path is a regular file (after symbolic links) or names
// nothing (the build reports a missing file itself); otherwise the reason,
// which begins with the path as a console line may repeat it.
std::string modelFileRefusal(const std::string& path);
// The reason for a path found to be of kind `mode` instead of a regular file.
std::string notRegularFileText(const std::string& path, mode_t mode);
