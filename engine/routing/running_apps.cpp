/*
 * Turns the windows on the desktop into a list of applications, one record for each identity that
 * passes the filters. The window callback first gathers distinct process ids; only after the
 * enumeration is each process asked for its package id and image path. Icons are encoded last,
 * just for the processes that get a record. No state is kept between calls.
 */
#include "engine/routing/running_apps.h"

#include <algorithm>
#include <set>

#include "engine/devices/wide_z_to_utf8.h"
#include "engine/routing/app_display_name.h"
#include "engine/routing/app_icon.h"
#include "engine/routing/app_identity.h"
#include "engine/routing/helper_process.h"

// Returns TRUE even for a window it skips, since FALSE would end the enumeration and lose the
// windows after it.
BOOL collectWindowPid(HWND window, LPARAM param) {
    auto* pids = reinterpret_cast<std::vector<uint32_t>*>(param);
    // A main window has a title, is no tool window and has no owner; visibility is not asked.
    if (GetWindowTextLengthW(window) < 1 || (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) ||
        GetWindow(window, GW_OWNER))
        return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != 0 && std::find(pids->begin(), pids->end(), pid) == pids->end()) pids->push_back(pid);
    return TRUE;
}

std::vector<AppRecord> listRunningApps(const std::vector<std::string>& excludedIdentities, bool showAll) {
    std::vector<uint32_t> pids;
    EnumWindows(collectWindowPid, reinterpret_cast<LPARAM>(&pids));
    const std::set<std::string> excluded(excludedIdentities.begin(), excludedIdentities.end());
    std::set<std::string> listed;
    std::vector<AppRecord> apps;
    for (uint32_t pid : pids) {
        const WideString appModelId = appUserModelIdOfProcess(pid);
        const WideString path = processImagePath(pid);
        const bool packaged = !appModelId.empty();
        if (!packaged && path.empty()) continue;
        // A package id keeps its case while a path is lowered, and excludedIdentities must use the
        // same form: C:\Apps\Foo.exe is excluded by c:\apps\foo.exe only.
        const std::string identity = packaged ? wideZToUtf8(appModelId.c_str()) : toLowerAscii(wideZToUtf8(path.c_str()));
        const std::string fileName = fileNameOfPath(wideZToUtf8(path.c_str()));
        if (isOwnProcessName(toLowerAscii(fileName))) continue;
        std::string displayName = appDisplayNameOfExe(path);
        if (displayName.empty()) displayName = identity;
        if (!showAll && isHelperProcess(fileName, identity, displayName)) continue;
        // Several processes may share an identity; the first one that gets this far supplies the
        // record.
        if (excluded.count(identity) || listed.count(identity)) continue;
        listed.insert(identity);
        apps.push_back(makeAppRecord(identity, path, packaged, displayName));
    }
    return apps;
}

AppRecord makeAppRecord(const std::string& identity, const WideString& exePath, bool isPackaged,
                        const std::string& displayName) {
    AppRecord app;
    app.identity = identity;
    app.displayName = displayName;
    app.exePath = wideZToUtf8(exePath.c_str());
    app.iconPngBase64 = encodeAppIconPng(exePath);
    app.isPackaged = isPackaged;
    app.present = false;
    return app;
}
