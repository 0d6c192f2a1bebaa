#pragma once
// The one way the voice builders open a model file. A path can change between
// the request's check and the open (a symbolic link switched to a FIFO), so
// the open itself never waits: the file is opened without blocking and kept
// only when the opened handle is a regular file. Every reader of ONNX models
// and matrix files reads through it.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The largest ONNX model a voice build reads. Real voice models are tens to a
// few hundred MB; a file past this is refused by its size before any byte of
// it is read, so a mistaken or hostile path costs no memory and no time.
inline constexpr uint64_t kLargestModelBytes = uint64_t(1) << 30;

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
    // Exactly `count` bytes from where the last read ended; false when short,
    // or when this thread's run flag (stopModelReadsWith) cleared in between.
    bool read(void* into, size_t count);
    // Whether a read gave up because the run flag cleared.
    bool stopped() const { return stoppedByFlag; }
    // Why the last read fell short, naming the path as `shownPath`.
    std::string readFailure(const std::string& shownPath) const;

private:
    int fd = -1;
    uint64_t bytes = 0;
    mode_t refusedKind = 0;
    bool stoppedByFlag = false;
};

// Model reads on the calling thread look at `running` between chunks and give
// up once it reads false, so a large file never holds up a shut-down that is
// waiting to join the thread. Null (the default) reads to the end.
void stopModelReadsWith(const std::atomic<bool>* running);
// Whether the calling thread's run flag has cleared: its model reads now give
// up, so a build failing then was stopped, not refused by its files.
bool modelReadsStopped();
// Why reads stopped, as every line reporting a stopped read or build ends.
inline constexpr char kBuildWorkerStopping[] = "the voice build worker is stopping";

// The bytes of a model file. They are not zeroed before the read fills them:
// a read that stops early has touched only the pages it read.
struct ModelBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

// The whole of an ONNX model file; throws the failure's text (the path as a
// console line repeats it) when it cannot be read or is over kLargestModelBytes.
ModelBytes readModelFileBytes(const std::string& path);
