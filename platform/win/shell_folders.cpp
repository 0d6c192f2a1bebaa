#include "platform/win/shell_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/win/disk_files.h"

namespace {

// mkdir fails with ENOENT when a folder above is missing: "path not found".
int errorOfMkdir(int err) {
    if (err == ENOENT) return int(ERROR_PATH_NOT_FOUND);
    if (err == EROFS) return int(ERROR_ACCESS_DENIED);
    return int(windowsErrorOf(err));
}

// 0 when a folder (or a link to one) has the name, else the error.
int folderStandsAt(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errorOfMkdir(errno);
    return S_ISDIR(st.st_mode) ? 0 : int(ERROR_FILE_EXISTS);
}

}  // namespace

int SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
    std::string local;
    if (!localPathOf(path, local)) return int(ERROR_PATH_NOT_FOUND);
    if (local.empty() || local[0] != '/') return ERROR_BAD_PATHNAME;
    while (local.size() > 1 && local.back() == '/') local.pop_back();
    if (folderStandsAt(local) == 0) return int(ERROR_ALREADY_EXISTS);
    // From the top down, so each folder is made inside one that exists.
    for (size_t cut = local.find('/', 1);; cut = local.find('/', cut + 1)) {
        const std::string part = local.substr(0, cut);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errorOfMkdir(errno);
        if (const int error = folderStandsAt(part); error != 0) return error;
        if (cut == std::string::npos) return int(ERROR_SUCCESS);
    }
}
