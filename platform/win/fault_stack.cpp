#include "platform/win/fault_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// An inaccessible page below the stack, so a handler that outgrows it faults
// at once instead of writing over whatever lies beneath.
std::size_t guardBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

FaultStack::FaultStack() {
    const std::size_t guard = guardBytes();
    void* m = mmap(nullptr, guard + kFaultStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (m == MAP_FAILED) return;
    mprotect(m, guard, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(m) + guard;
    ss.ss_size = kFaultStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(m, guard + kFaultStackBytes);
        return;
    }
    mapping = m;
}

FaultStack::~FaultStack() {
    if (!mapping) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, guardBytes() + kFaultStackBytes);
}
