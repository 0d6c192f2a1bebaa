#include "engine/plugins/child_console.h"

#include <algorithm>

#include "engine/base/console_line.h"
#include "platform/win/process_launch.h"
#include "platform/win/sync.h"

namespace {
// As much as one read takes: a pipe's worth is read promptly, and the child
// writing it never waits long for room.
constexpr DWORD kReadBytes = 4096;
// A reader needs little more than its read buffer: 64 children's 128 readers
// then reserve 32 MiB of address space, not the 1 GiB of default stacks.
constexpr size_t kReaderStackBytes = 256 * 1024;
// How often an ending reader is told again to stop waiting: a cancel finds
// only a wait already begun, and the reader may be between two.
constexpr DWORD kCancelAgainMs = 1;
}  // namespace

ChildConsole::~ChildConsole() { finish(); }

bool ChildConsole::open() {
    streams[0] = std::make_unique<Stream>(printOutLine);
    streams[1] = std::make_unique<Stream>(printErrLine);
    for (auto& stream : streams) {
        if (openStream(*stream)) continue;
        finish();
        return false;
    }
    return true;
}

// The write end is made inheritable, the read end not: the child's launch
// names the write end in its handle list, so no other child inherits it.
bool ChildConsole::openStream(Stream& stream) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&stream.readEnd, &stream.writeEnd, &inheritable, 0)) {
        stream.readEnd = stream.writeEnd = nullptr;
        return false;
    }
    SetHandleInformation(stream.readEnd, HANDLE_FLAG_INHERIT, 0);
    stream.reader = CreateThread(nullptr, kReaderStackBytes, readUntilEnd, &stream, 0, nullptr);
    return stream.reader != nullptr;
}

HANDLE ChildConsole::outputForChild() const { return streams[0] ? streams[0]->writeEnd : nullptr; }
HANDLE ChildConsole::errorForChild() const { return streams[1] ? streams[1]->writeEnd : nullptr; }

void ChildConsole::closeChildEnds() {
    for (auto& stream : streams) {
        if (!stream || !stream->writeEnd) continue;
        CloseHandle(stream->writeEnd);
        stream->writeEnd = nullptr;
    }
}

void ChildConsole::finish() {
    closeChildEnds();
    for (auto& stream : streams)
        if (stream) stream->ending.store(true, std::memory_order_release);
    for (auto& stream : streams) {
        if (!stream) continue;
        endReader(*stream);
        if (stream->readEnd) CloseHandle(stream->readEnd);
        stream.reset();
    }
}

// A reader whose pipe has ended (every write end closed) has left already;
// one still waiting, because a process the child started holds a write end,
// is cut short and prints what the pipe holds before it leaves.
void ChildConsole::endReader(Stream& stream) {
    if (!stream.reader) return;
    for (;;) {
        if (!stream.draining.load(std::memory_order_acquire)) CancelSynchronousIo(stream.reader);
        if (WaitForSingleObject(stream.reader, kCancelAgainMs) == WAIT_OBJECT_0) break;
    }
    CloseHandle(stream.reader);
    stream.reader = nullptr;
}

DWORD ChildConsole::readUntilEnd(void* context) {
    Stream& stream = *static_cast<Stream*>(context);
    char buffer[kReadBytes];
    while (!stream.ending.load(std::memory_order_acquire)) {
        DWORD got = 0;
        if (ReadFile(stream.readEnd, buffer, kReadBytes, &got, nullptr)) {
            stream.lines.take(buffer, got);
        } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
            break;  // every write end has closed: all that was written is read
        }
    }
    if (stream.ending.load(std::memory_order_acquire)) readWhatIsLeft(stream, buffer, kReadBytes);
    stream.lines.finish();
    return 0;
}

// Only what the pipe holds as the reader ends: the child has ended, so all
// it wrote is there, and a process it left writing cannot keep the reader.
void ChildConsole::readWhatIsLeft(Stream& stream, char* buffer, DWORD bufferBytes) {
    stream.draining.store(true, std::memory_order_release);
    DWORD left = 0;
    if (!PeekNamedPipe(stream.readEnd, nullptr, 0, nullptr, &left, nullptr)) return;
    while (left > 0) {
        DWORD got = 0;
        if (!ReadFile(stream.readEnd, buffer, std::min(left, bufferBytes), &got, nullptr)) {
            // A cancel sent just before the reader said it drains: the bytes are still there.
            if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
            return;
        }
        stream.lines.take(buffer, got);
        left -= std::min(left, got);
    }
}
