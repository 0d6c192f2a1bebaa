#pragma once
// The names shown for applications: the executable's version description,
// a Steam game's folder, the executable's name, or the Apps folder's name of
// a packaged application.
#include <string>

#include "platform/win/types.h"

std::string exeFileDescription(const WideString& exePath);
std::string steamGameName(const std::string& path);
std::string appDisplayNameOfExe(const WideString& exePath);
// Needs COM on the calling thread.
std::string appsFolderDisplayName(const WideString& appUserModelId);
