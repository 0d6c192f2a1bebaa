#include "platform/win/top_windows.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_windows.h"
#include "platform/win/text.h"

// Xlib is reached through dlopen, so programs that never look at windows do
// not need it, and a machine without it simply has no windows.
namespace {

using XDisplay = void;
using XWindow = unsigned long;
using XAtom = unsigned long;

struct XWindowAttributesLike {
    int x, y, width, height, border_width, depth;
    void* visual;
    XWindow root;
    int c_class, bit_gravity, win_gravity, backing_store;
    unsigned long backing_planes, backing_pixel;
    int save_under;
    XWindow colormap;
    int map_installed, map_state;
    long all_event_masks, your_event_mask, do_not_propagate_mask;
    int override_redirect;
    void* screen;
};
constexpr int kIsViewable = 2;

struct Xlib {
    void* library = nullptr;
    XDisplay* (*openDisplay)(const char*) = nullptr;
    XWindow (*defaultRootWindow)(XDisplay*) = nullptr;
    int (*queryTree)(XDisplay*, XWindow, XWindow*, XWindow*, XWindow**, unsigned*) = nullptr;
    int (*getWindowAttributes)(XDisplay*, XWindow, XWindowAttributesLike*) = nullptr;
    XAtom (*internAtom)(XDisplay*, const char*, int) = nullptr;
    int (*getWindowProperty)(XDisplay*, XWindow, XAtom, long, long, int, XAtom, XAtom*, int*, unsigned long*,
                             unsigned long*, unsigned char**) = nullptr;
    int (*free)(void*) = nullptr;
    int (*sync)(XDisplay*, int) = nullptr;
    using ErrorHandler = int (*)(XDisplay*, void*);
    ErrorHandler (*setErrorHandler)(ErrorHandler) = nullptr;
    int (*connectionNumber)(XDisplay*) = nullptr;
    int (*closeDisplay)(XDisplay*) = nullptr;
    XDisplay* display = nullptr;
    std::string displayName;  // the DISPLAY the connection was opened on
};

std::mutex xMutex;
// A window may vanish between two calls about it; its BadWindow error must not
// end the process the way Xlib's default handler would.
int ignoreXError(XDisplay*, void*) { return 0; }

template <typename F>
bool bind(void* library, F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(library, name));
    return fn != nullptr;
}

bool bindXlib(Xlib& x) {
    x.library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x.library) return false;
    const bool bound = bind(x.library, x.openDisplay, "XOpenDisplay") &&
                       bind(x.library, x.defaultRootWindow, "XDefaultRootWindow") &&
                       bind(x.library, x.queryTree, "XQueryTree") &&
                       bind(x.library, x.getWindowAttributes, "XGetWindowAttributes") &&
                       bind(x.library, x.internAtom, "XInternAtom") &&
                       bind(x.library, x.getWindowProperty, "XGetWindowProperty") &&
                       bind(x.library, x.free, "XFree") && bind(x.library, x.sync, "XSync") &&
                       bind(x.library, x.setErrorHandler, "XSetErrorHandler") &&
                       bind(x.library, x.connectionNumber, "XConnectionNumber") &&
                       bind(x.library, x.closeDisplay, "XCloseDisplay");
    if (bound) x.setErrorHandler(ignoreXError);
    return bound;
}

// A server that has gone away shows as end of file on the connection; any
// Xlib call on it would end the process.
bool serverGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    char byte = 0;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The connection to the display DISPLAY names now; null when there is none.
// A failed attempt is not remembered, so a display that appears later (or
// replaces one that went away) is found. Called with xMutex held.
Xlib* xlib() {
    static Xlib x;
    static const bool bound = bindXlib(x);
    if (!bound) return nullptr;
    const char* name = std::getenv("DISPLAY");
    const std::string wanted = name ? name : "";
    if (x.display && (wanted != x.displayName || serverGone(x.connectionNumber(x.display)))) {
        // Closing talks to the server: a connection to a gone one is left as
        // it is, and kept here, never destroyed, so that it stays known
        // rather than lost until the process ends.
        static auto* abandoned = new std::vector<XDisplay*>;
        if (!serverGone(x.connectionNumber(x.display)))
            x.closeDisplay(x.display);
        else
            abandoned->push_back(x.display);
        x.display = nullptr;
    }
    if (!x.display && !wanted.empty()) {
        x.display = x.openDisplay(wanted.c_str());
        x.displayName = wanted;
    }
    return x.display ? &x : nullptr;
}

XWindow windowOf(HWND window) { return static_cast<XWindow>(reinterpret_cast<uintptr_t>(window)); }

// A property's bytes (8-bit items) or its first 32-bit item; false when absent.
bool readProperty(Xlib& x, XWindow window, const char* name, std::string* text, unsigned long* number) {
    const XAtom atom = x.internAtom(x.display, name, 1);
    if (!atom) return false;
    XAtom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    constexpr XAtom kAnyPropertyType = 0;
    if (x.getWindowProperty(x.display, window, atom, 0, 4096, 0, kAnyPropertyType, &type, &format, &items, &after,
                            &data) != 0 ||
        !data)
        return false;
    bool ok = false;
    if (text && format == 8) {
        text->assign(reinterpret_cast<const char*>(data), items);
        ok = true;
    } else if (number && format == 32 && items >= 1) {
        *number = *reinterpret_cast<unsigned long*>(data);
        ok = true;
    }
    x.free(data);
    return ok;
}

bool attributes(HWND window, XWindowAttributesLike& out) {
    std::lock_guard<std::mutex> lock(xMutex);
    Xlib* x = xlib();
    return x && x->getWindowAttributes(x->display, windowOf(window), &out) != 0;
}
}  // namespace

BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam) {
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!enumSimWindows(callback, lParam)) return TRUE;
    std::vector<XWindow> windows;
    {
        std::lock_guard<std::mutex> lock(xMutex);
        Xlib* x = xlib();
        if (!x) return TRUE;
        x->sync(x->display, 0);
        XWindow root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (x->queryTree(x->display, x->defaultRootWindow(x->display), &root, &parent, &children, &count) != 0 &&
            children) {
            windows.assign(children, children + count);
            x->free(children);
        }
    }
    for (XWindow w : windows)
        if (!callback(reinterpret_cast<HWND>(static_cast<uintptr_t>(w)), lParam)) break;
    return TRUE;
}

BOOL IsWindowVisible(HWND window) {
    if (isSimWindow(window)) return TRUE;
    XWindowAttributesLike a{};
    return attributes(window, a) && a.map_state == kIsViewable ? TRUE : FALSE;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
    XWindowAttributesLike a{};
    // The simulated applications' windows have no place on a screen.
    if (!rect || isSimWindow(window) || !attributes(window, a)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *rect = RECT{a.x, a.y, a.x + a.width, a.y + a.height};
    return TRUE;
}

// An X window's thread is not known: a window whose process is known answers
// a stand-in thread id of 1, one that is gone answers 0.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
    if (isSimWindow(window)) return simWindowThreadProcessId(window, processId);
    std::lock_guard<std::mutex> lock(xMutex);
    Xlib* x = xlib();
    unsigned long pid = 0;
    if (!x || !readProperty(*x, windowOf(window), "_NET_WM_PID", nullptr, &pid)) pid = 0;
    if (processId) *processId = DWORD(pid);
    return pid ? 1 : 0;
}

int GetWindowTextW(HWND window, LPWSTR text, int size) {
    if (!text || size <= 0) return 0;
    std::string title = simWindowTitle(window);
    if (!isSimWindow(window)) {
        std::lock_guard<std::mutex> lock(xMutex);
        Xlib* x = xlib();
        if (x && !readProperty(*x, windowOf(window), "_NET_WM_NAME", &title, nullptr))
            readProperty(*x, windowOf(window), "WM_NAME", &title, nullptr);
    }
    const WideString wide = widenLossless(title);
    const size_t n = std::min(wide.size(), static_cast<size_t>(size - 1));
    std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), text);
    text[n] = 0;
    return int(n);
}
