// Top-level windows of the simulated applications, in the order the
// applications were started and, inside one, the order of its windows. A
// window handle is a tag bit, the process id and the window's place in it; the
// tag keeps it apart from the X server's window ids (top_windows.cpp).
#include <cstdint>

#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_text.h"
#include "platform/sim/sim_windows.h"

namespace {

constexpr uintptr_t kSimWindowTag = uintptr_t(1) << 62;

HWND handleOf(DWORD pid, size_t index) {
    return reinterpret_cast<HWND>(kSimWindowTag | (uintptr_t(pid) << 16) | uintptr_t(index + 1));
}

bool windowOf(HWND window, DWORD& pid, SimWindow& out) {
    if (!isSimWindow(window)) return false;
    const uintptr_t v = reinterpret_cast<uintptr_t>(window) & ~kSimWindowTag;
    const size_t index = size_t(v & 0xFFFF);
    pid = DWORD(v >> 16);
    SimApp app;
    if (index == 0 || !simAppOf(pid, app) || index > app.windows.size()) return false;
    out = app.windows[index - 1];
    return true;
}

// Stands for the owner of an owned window: it is never enumerated.
char ownerIdentity;

}  // namespace

bool isSimWindow(HWND window) { return (reinterpret_cast<uintptr_t>(window) & kSimWindowTag) != 0; }

bool enumSimWindows(WNDENUMPROC callback, LPARAM param) {
    for (const SimApp& app : simApps())
        for (size_t i = 0; i < app.windows.size(); ++i)
            if (!callback(handleOf(app.pid, i), param)) return false;
    return true;
}

std::string simWindowTitle(HWND window) {
    DWORD pid = 0;
    SimWindow w;
    return windowOf(window, pid, w) ? w.title : std::string();
}

int GetWindowTextLengthW(HWND window) {
    DWORD pid = 0;
    SimWindow w;
    return windowOf(window, pid, w) ? int(simWideOf(w.title).size()) : 0;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    DWORD pid = 0;
    SimWindow w;
    if (index != GWL_EXSTYLE || !windowOf(window, pid, w)) return 0;
    return w.toolWindow ? WS_EX_TOOLWINDOW : 0;
}

HWND GetWindow(HWND window, UINT command) {
    DWORD pid = 0;
    SimWindow w;
    if (command != GW_OWNER || !windowOf(window, pid, w) || !w.owned) return nullptr;
    return reinterpret_cast<HWND>(&ownerIdentity);
}

DWORD simWindowThreadProcessId(HWND window, DWORD* processId) {
    DWORD pid = 0;
    SimWindow w;
    if (!windowOf(window, pid, w)) {
        if (processId) *processId = 0;
        return 0;
    }
    if (processId) *processId = pid;
    return pid + 1;
}
