// A child's standard output and error go only where its creator's handle
// list sends them, and a pipe whose write end no child was given ends as soon
// as its creator closes its own: no child keeps a reader of another's pipe
// waiting for an end that never comes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win/process_launch.h"
#include "platform/win/sync.h"

namespace child_standard_handles_test {

namespace {

// Owns both ends of a pipe. A null write end means it is already closed, so the destructor can
// follow closeWrite without closing the handle twice.
struct Pipe {
    HANDLE read = nullptr, write = nullptr;
    Pipe() {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        CreatePipe(&read, &write, &inheritable, 0);
        // The security attributes made both ends inheritable; the read end is taken back so that
        // no child can inherit it.
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    }
    ~Pipe() {
        closeWrite();
        CloseHandle(read);
    }
    void closeWrite() {
        if (write) CloseHandle(write);
        write = nullptr;
    }
    // Our own write end must go first: while any write end is open, ReadFile waits for more
    // instead of failing at the end of the pipe. The loop therefore ends once the last child
    // holding a write end has closed it or exited.
    std::string readAll() {
        closeWrite();
        std::string text;
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(read, buffer, sizeof buffer, &got, nullptr)) text.append(buffer, got);
        return text;
    }
};

// Starts `line` with the standard handles given, passing only those listed.
HANDLE start(const std::u16string& line, HANDLE output, HANDLE error, std::vector<HANDLE> listed) {
    // The first call has no list to fill and only reports the size needed.
    SIZE_T bytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
    std::unique_ptr<char[]> storage(new char[bytes]);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    // The attribute keeps a pointer to the handles, not a copy, so the vector must live until the
    // process is created; as a by-value parameter it does.
    if (!InitializeProcThreadAttributeList(list, 1, 0, &bytes) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed.data(),
                                   listed.size() * sizeof(HANDLE), nullptr, nullptr))
        return nullptr;
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, which together with EXTENDED_STARTUPINFO_PRESENT
    // makes the attribute list count.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error;
    startup.lpAttributeList = list;
    // CreateProcessW may write to its command line, so it gets a copy it can change.
    std::u16string command = line;
    PROCESS_INFORMATION info{};
    // Inheritance must be on for a handle list to be used; the list then narrows it to the handles
    // named.
    const BOOL created = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                                        nullptr, nullptr, &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(list);
    if (!created) return nullptr;
    // The thread handle is not needed; the caller owns the returned process handle and must close
    // it.
    CloseHandle(info.hThread);
    return info.hProcess;
}

// The shell writes the two words one after the other, which fixes the order when both streams
// share a pipe.
const std::u16string kWritesBoth = u"/bin/sh -c \"printf out; printf err >&2\"";

}  // namespace

TEST(ChildStandardHandles, EachStreamReachesOnlyTheHandleListedForIt) {
    {
        SCOPED_TRACE("each stream a pipe of its own");
        Pipe out, err;
        HANDLE child = start(kWritesBoth, out.write, err.write, {out.write, err.write});
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(out.readAll(), "out");
        EXPECT_EQ(err.readAll(), "err");
        EXPECT_EQ(WaitForSingleObject(child, INFINITE), WAIT_OBJECT_0);
        CloseHandle(child);
    }
    {
        SCOPED_TRACE("one pipe for both, listed once");
        Pipe both;
        HANDLE child = start(kWritesBoth, both.write, both.write, {both.write});
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(both.readAll(), "outerr");
        EXPECT_EQ(WaitForSingleObject(child, INFINITE), WAIT_OBJECT_0);
        CloseHandle(child);
    }
    {
        SCOPED_TRACE("standard error given but not listed");
        Pipe out, err;
        HANDLE child = start(kWritesBoth, out.write, err.write, {out.write});
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(out.readAll(), "out");
        // The child was given no usable handle here, so closing our write end ends the pipe with
        // nothing in it.
        EXPECT_EQ(err.readAll(), "");
        EXPECT_EQ(WaitForSingleObject(child, INFINITE), WAIT_OBJECT_0);
        CloseHandle(child);
    }
    {
        // Inheritable, as a pipe made for another child is until that child holds it.
        SCOPED_TRACE("another pipe's write end, held here while the child starts");
        Pipe other, own;
        // The child outlives the checks, so the other pipe's end cannot be due to its exit; the
        // zero wait below confirms it is still running.
        HANDLE child = start(u"/bin/sleep 30", own.write, own.write, {own.write});
        ASSERT_NE(child, nullptr);
        other.closeWrite();
        DWORD available = 1;
        // Peeking does not wait, so a write end leaked to the child shows as a success here and
        // not as a test that hangs.
        EXPECT_FALSE(PeekNamedPipe(other.read, nullptr, 0, nullptr, &available, nullptr)) << "the pipe has not ended";
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_TIMEOUT);
        TerminateProcess(child, 1);
        WaitForSingleObject(child, INFINITE);
        CloseHandle(child);
    }
}

}  // namespace child_standard_handles_test
