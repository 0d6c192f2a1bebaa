/*
 * Holds the lock file through one open handle and reports at each call whether the hold still
 * stands. If hold already has a handle, it compares that file with the one now at the name, drops
 * the handle if they differ, and then opens or creates the file anew. A sharing violation is
 * remembered for the object's life, while after another failure a later call tries again.
 */
#include "engine/routing/store_lock.h"

#include "engine/base/text_env.h"
#include "engine/routing/file_at_name.h"
#include "platform/win/disk_files.h"
#include "platform/win/files.h"

namespace {

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

std::string whatStandsThere(const std::string& lockPath, uint32_t error) {
    if (error == ERROR_STOPPED_ON_SYMLINK) return "it is a link";
    const std::string what = whatStandsAtName(lockPath);
    // These texts must match whatStandsAtName's answers exactly; other answers get the general
    // wording below.
    if (what == "a folder" || what == "a pipe or a device" || what == "a link") return "it is " + what;
    return "it cannot be opened";
}

}  // namespace

std::string lockPathOf(const std::string& storePath) { return storePath + ".lock"; }

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    // Reset so that the destructor closes nothing after hold has already released the handle.
    handle = INVALID_HANDLE_VALUE;
}

StoreLock::Hold StoreLock::hold(const std::string& lockPath, uint32_t& error) {
    error = 0;
    if (elsewhere) return Hold::Elsewhere;
    const bool first = !tried;
    // Marked before the open, so a success that follows an Unusable call is Retaken, not Taken.
    tried = true;
    if (handle != INVALID_HANDLE_VALUE) {
        if (heldAtItsName(lockPath)) return Hold::Held;
        // Removed or replaced: what this engine holds no longer keeps anyone out.
        release();
    }
    // Reading is enough to hold it, so a read-only lock that another account
    // left serves as well; sharing nothing keeps every other engine's open out.
    handle = CreateFileW(toWide(lockPath).c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return first ? Hold::Taken : Hold::Retaken;
    error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION) return Hold::Unusable;
    elsewhere = true;
    return Hold::Elsewhere;
}

bool StoreLock::heldAtItsName(const std::string& lockPath) const {
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Asking for no access: a query that the hold's sharing nothing does not refuse.
    HANDLE atName = CreateFileW(toWide(lockPath).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (atName == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    // Compared by volume and file index while both are open, so a new file under the old name does
    // not match. A failed query counts as not held.
    const bool same = GetFileInformationByHandle(handle, &held) && GetFileInformationByHandle(atName, &named) &&
                      sameFile(held, named);
    CloseHandle(atName);
    return same;
}

bool StoreLock::folderMissing(uint32_t error) {
    // OPEN_ALWAYS creates a missing lock file, so a not-found error from hold points to a folder
    // above it.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::string StoreLock::unusableLine(const std::string& lockPath, uint32_t error) {
    if (folderMissing(error)) return {};
    return "lasso store lock file " + lockPath + " cannot be held (" + whatStandsThere(lockPath, error) +
           ", Windows error " + std::to_string(error) + "), so nothing will be saved until it can be";
}
