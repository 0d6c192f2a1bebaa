#pragma once
// The lock file beside the lasso store, which one engine holds open sharing
// nothing for its life so that one engine of a user writes the store. Before
// and after every write the holder checks that the file at the lock's name is
// still the one it holds: a lock removed under a running engine lets the next
// engine take a fresh one, and then the two must not both write.
#include <cstdint>
#include <string>

#include "platform/win/handles.h"

class StoreLock {
public:
    enum class Hold {
        Held,       // this engine holds the file at the lock's name
        Taken,      // it does from this first call on
        Retaken,    // it does from this later call on: the store may hold what another engine saved meanwhile
        Elsewhere,  // another engine holds it; so it stays for this engine's life
        Unusable,   // nothing this engine can hold is there now; the error says why
    };

    StoreLock() = default;
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // Never waits and never opens what a link at the name leads to.
    Hold hold(const std::string& lockPath, uint32_t& error);
    // The file at the name is the one this engine holds.
    bool heldAtItsName(const std::string& lockPath) const;

    // The start's line (without its tag) after hold found something at the
    // name that it cannot hold, saying what it is; empty when nothing is there.
    static std::string unusableLine(const std::string& lockPath, uint32_t error);
    // hold's error means a folder above the lock is missing: the store's own
    // trouble, which every save names, rather than the lock's.
    static bool folderMissing(uint32_t error);

private:
    void release();

    HANDLE handle = INVALID_HANDLE_VALUE;
    bool tried = false;
    bool elsewhere = false;
};

std::string lockPathOf(const std::string& storePath);
