#pragma once
// The console of one hosting child: its standard output and error come
// through pipes the engine owns, and a reader per pipe writes them on to the
// engine's own standard output and error a whole line at a time
// (child_line_cutter.h), so a plugin that writes a line in pieces never has
// an engine line land inside it, nor one of its own inside an engine line.
// The readers take no lock of the engine's, only the console's own, as every
// printed line does. The link that starts the child owns its console.
#include <atomic>
#include <memory>

#include "engine/plugins/child_line_cutter.h"
#include "platform/win/handles.h"

class ChildConsole {
public:
    ChildConsole() = default;
    // Finishes first.
    ~ChildConsole();
    ChildConsole(const ChildConsole&) = delete;
    ChildConsole& operator=(const ChildConsole&) = delete;

    // Makes both pipes and starts their readers; false when the system has
    // no pipe or thread to give (what was made is released).
    bool open();
    // The write ends the child is given as its standard output and error.
    HANDLE outputForChild() const;
    HANDLE errorForChild() const;
    // Once the child holds its copies (or was never started): the engine's
    // close, so a pipe ends when the child's last copy does.
    void closeChildEnds();
    // Once the child has ended: prints what the pipes still hold, a last line
    // without its end included, and ends the readers, even while a process
    // the child started holds a write end still.
    void finish();

private:
    struct Stream {
        explicit Stream(ChildLineCutter::Print print) : lines(print) {}
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        HANDLE reader = nullptr;
        std::atomic<bool> ending{false};
        std::atomic<bool> draining{false};
        ChildLineCutter lines;
    };
    static DWORD readUntilEnd(void* stream);
    static void readWhatIsLeft(Stream& stream, char* buffer, DWORD bufferBytes);
    static bool openStream(Stream& stream);
    static void endReader(Stream& stream);

    std::unique_ptr<Stream> streams[2];
};
