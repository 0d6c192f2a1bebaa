#pragma once
// The kernel objects behind process handles: a real Linux process watched
// through a pidfd, the suspended child's start gate, and pipe ends. Shared by
// the launch, job and sync stand-ins; engine code never sees these classes.
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/win/sync.h"
#include "platform/win/threads.h"

// Objects whose state lives outside this process (another process's exit, a
// named event): waits poll them instead of the in-process wait lock.
class ExternalWaitable : public WaitableObject {
public:
    bool isSignalled() const override { return false; }
    // Takes the signal when present (resets an auto-reset event); never blocks.
    virtual bool tryAcquire() = 0;
    // Blocks up to `milliseconds` (INFINITE allowed) for the signal and takes it.
    virtual bool waitAcquire(DWORD milliseconds) = 0;
};

class ProcessObject final : public ExternalWaitable {
public:
    ProcessObject(pid_t pid, int pidfd, bool ourChild, int startGate);
    ~ProcessObject() override;
    bool tryAcquire() override { return exited(); }
    bool waitAcquire(DWORD milliseconds) override;
    bool exited();
    // Once the child is known to have exited: collects it, waiting as long as
    // that takes. The wait holds no lock, so it holds up no other child's wait.
    bool collectExited();
    // Opens the start gate: the suspended child goes on to run its program.
    bool start();
    // Moves the suspended child into a process group; false when it could not join.
    bool joinGroup(pid_t group);
    bool started() const { return startGate < 0; }
    void kill(UINT exitCode);

    const pid_t pid;
    int pidfd;
    const bool ourChild;
    int startGate;  // write end the suspended child waits on; -1 once started
    int gateReply = -1;  // read end of the suspended child's answers; -1 once started
    std::atomic<bool> done{false};
    std::atomic<uint32_t> exitCode{STILL_ACTIVE_CODE};
    std::atomic<uint32_t> killCode{0};
    std::atomic<bool> killed{false};

    static constexpr uint32_t STILL_ACTIVE_CODE = 259;

private:
    void closeGate();
    // Collects the child if it can be collected now. A child that is no longer
    // there to collect (collected by something else) counts as collected when
    // `givenUpWhenGone` is set; its exit code is then not known.
    bool collectNow(bool givenUpWhenGone);
    void awaitCollectable();
};

// A child process's first thread: resuming it starts the process.
class ThreadObject final : public KernelObject, public ResumableThread {
public:
    explicit ThreadObject(ProcessObject* process) : process(process) { process->retain(); }
    ~ThreadObject() override { process->releaseRef(); }
    DWORD resume() override {
        if (process->started()) return 0;
        return process->start() ? 1 : static_cast<DWORD>(-1);
    }
    ProcessObject* process;
};

class PipeObject final : public KernelObject {
public:
    explicit PipeObject(int fd) : fd(fd) {}
    ~PipeObject() override;
    int fd;
};
