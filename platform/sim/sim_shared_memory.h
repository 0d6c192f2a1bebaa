#pragma once
// The POSIX shared-memory objects of a sim root (the driver's lanes, named
// file mappings and events) all carry a name prefix derived from the root, so
// resetting or removing the machine can unlink every one of them, even those
// whose creator was killed: /dev/shm would otherwise keep them until reboot.
// Anyone who knows the root's path can compute those names, so an object is
// used only when it is this user's, open to no one else and of its size.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// "/vocari-<hash of the root>-": every object of that sim root starts so.
std::string simSharedMemoryPrefixFor(const std::string& simRootPath);
// The name of an object of the current sim root.
std::string simSharedMemoryName(const std::string& suffix);
// Unlinks every object of a sim root (not necessarily the current one).
void unlinkAllSimSharedMemoryOf(const std::string& simRootPath);

// How large an object must be: exactly `bytes`, or at least `bytes` when `orMore`.
struct SharedObjectSize {
    size_t bytes = 0;
    bool orMore = false;
};

// Opens the object `name` ("/vocari-...") with `access` (O_RDWR or O_RDONLY).
// -1 with errno ENOENT when there is none; -1 with `refusal` set to the line
// naming it and why when what stands there belongs to another user, is open
// to others, is not of `size` or is no object at all. Nothing is read from
// or written to a refused object.
int openSimSharedObject(const std::string& name, int access, SharedObjectSize size, std::string& refusal);

// Makes an object of `bytes` whole before it has a name: made unnamed with
// mode 0600, sized, handed to `fill` (false gives it up), then linked at
// `name`, so no process ever finds one half made. The descriptor, or -1 with
// errno set (EEXIST: something stands at the name) and nothing left behind.
// Sizing counts against the file size limit, which fails it as a full disk.
int createSimSharedObject(const std::string& name, size_t bytes, const std::function<bool(int fd)>& fill);

// The line refusing the object `name`, for a reason found after it was opened.
std::string sharedObjectRefusal(const std::string& name, const std::string& why);
// Why an object of `actual` bytes is not of `wanted`; empty when it is.
std::string sharedObjectSizeMismatch(off_t actual, SharedObjectSize wanted);
