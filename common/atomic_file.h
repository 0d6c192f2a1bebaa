#pragma once
// A file written whole or not at all: the bytes go to a temporary file beside
// the target, which one rename puts in the target's place once every write
// and the close succeeded. A write that fails (a full disk, a file size limit,
// a folder that went away) leaves no file, and an older file at the target as
// it was; a file size limit never ends the process. The programs that write
// their results to a named file use it.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

class AtomicFile {
public:
    explicit AtomicFile(const std::string& path);
    // Removes the temporary file of a file that was not committed.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False once the file could not be created or any write failed.
    bool write(const void* data, size_t bytes);
    // Closes the file and puts it in place; false, with nothing left behind,
    // when a write, the close or the rename failed.
    bool commit();
    // The system's reason for the first failure ("No space left on device",
    // "File too large"); empty while nothing failed.
    std::string failureReason() const;

private:
    void discardTemporary();
    // Notes the first failure's reason (errno) and returns false.
    bool fail(int error);

    std::string target;
    std::string temporary;  // empty for a target written in place
    std::FILE* file = nullptr;
    bool failed = false;
    bool committed = false;
    int firstError = 0;
};

// The whole of `bytes` as the file at path; false when it could not be written.
bool writeFileAtomically(const std::string& path, std::string_view bytes);
// The same, with the system's reason in `reason` when it could not.
bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string& reason);
