#pragma once
// The one way the voice builders open a model file. A path can change between
// the request's check and the open (a symbolic link switched to a FIFO), so
// the open itself never waits: the file is opened without blocking and kept
// only when the opened handle is a regular file. Every reader of ONNX models
// and matrix files reads through it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class ModelFile {
public:
    explicit ModelFile(const std::string& path);
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    bool isOpen() const { return fd >= 0; }
    // Why the file is not open, naming the path as `shownPath` (the path, or
    // the path as a console line repeats it): "cannot open " and the path, or
    // the path and why the opened file was let go.
    std::string failure(const std::string& shownPath) const;
    uint64_t size() const { return bytes; }
    // Exactly `count` bytes from where the last read ended; false when short.
    bool read(void* into, size_t count);

private:
    int fd = -1;
    uint64_t bytes = 0;
    mode_t refusedKind = 0;
};

// The whole of a model file; throws the failure's text when it cannot be read.
std::string readModelFileBytes(const std::string& path);
