// Waits on a process this one did not start, as a hosting child makes on its
// parent before every block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/process_launch.h"
#include "platform/win/processes.h"
#include "platform/win/sync.h"

namespace other_process_wait_test {

TEST(OtherProcessWait, AZeroWaitSaysWhetherTheProcessHasEnded) {
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    CloseHandle(process);
}

}  // namespace other_process_wait_test
