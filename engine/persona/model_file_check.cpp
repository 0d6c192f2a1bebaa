#include "engine/persona/model_file_check.h"

#include <sys/stat.h>

#include "engine/base/console_line.h"

namespace {
const char* kindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a file";
}
}  // namespace

std::string notRegularFileText(const std::string& path, mode_t mode) {
    return path + " is " + kindName(mode) + ", not a regular file";
}

std::string modelFileRefusal(const std::string& path) {
    struct stat info {};
    // A path that names nothing or cannot even be looked at is left to the open, which reports it.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    // The path is the client's text; the words after it are the engine's own
    // and are never cut with it.
    return notRegularFileText(echoed(path), info.st_mode);
}
