#pragma once
// A file written whole or not at all: the bytes go to a temporary file beside
// the target, which one rename puts in the target's place once every write
// and the close succeeded. A write that fails (a full disk, a folder that
// went away) leaves no file, and an older file at the target as it was. The
// programs that write their results to a named file use it.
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

private:
    void discardTemporary();

    std::string target;
    std::string temporary;  // empty for a target written in place
    std::FILE* file = nullptr;
    bool failed = false;
    bool committed = false;
};

// The whole of `bytes` as the file at path; false when it could not be written.
bool writeFileAtomically(const std::string& path, std::string_view bytes);
