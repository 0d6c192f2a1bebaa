#pragma once
// The applications the simulated machine runs: a process id with the path of
// its executable (Windows form, backslashes), kept in machine.json's
// "processes" section so that tests, `vocari-sim` and the engine see one
// table. Functions return an empty string on success, else the reason.
#include <cstdint>
#include <string>

#include "platform/win/handles.h"
#include "platform/win/types.h"

std::string startSimProcess(DWORD pid, const std::string& imagePath);
// Ends the process; its audio sessions expire.
std::string stopSimProcess(DWORD pid);
// The executable path of a running simulated process; false when none runs.
bool simProcessImage(DWORD pid, std::string& imagePath);

// The pid behind a handle from OpenProcess; 0 for any other handle.
DWORD simProcessIdOfHandle(HANDLE process);
// What kernel32's GetApplicationUserModelId answers (platform/win/app_model.h).
LONG simGetApplicationUserModelId(HANDLE process, UINT32* length, LPWSTR id);
