#pragma once
// Kernel-object handles: a HANDLE points at a reference-counted object whose
// kind decides what waits and closes do. Every simulated object (events,
// mutexes, files, mappings, processes, devices) derives from KernelObject.
#include <atomic>

#include "platform/win/types.h"

class KernelObject {
public:
    virtual ~KernelObject() = default;
    void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
    void releaseRef() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) dispose();
    }

protected:
    // How the last reference frees the object; objects in static storage override it.
    virtual void dispose() { delete this; }

private:
    std::atomic<int> refs{1};
};

using HANDLE = KernelObject*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0));

// Drops the handle's reference; FALSE with ERROR_INVALID_HANDLE for null or invalid handles.
BOOL CloseHandle(HANDLE h);
// Another handle to the same object (the in-process form of DuplicateHandle).
HANDLE duplicateHandle(HANDLE h);
