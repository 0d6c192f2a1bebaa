#pragma once
// The running-app picker: applications with a main window on the desktop,
// one record per identity, for the user to lasso before they play sound.
#include <string>
#include <vector>

#include "engine/routing/app_record.h"
#include "platform/win/windows_enum.h"

// EnumWindows callback; param is a std::vector<uint32_t>* of process ids.
BOOL collectWindowPid(HWND window, LPARAM param);
std::vector<AppRecord> listRunningApps(const std::vector<std::string>& excludedIdentities, bool showAll);
AppRecord makeAppRecord(const std::string& identity, const WideString& exePath, bool isPackaged,
                        const std::string& displayName);
