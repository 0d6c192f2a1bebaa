#pragma once
// Lenient UTF-16/UTF-8 conversion for the simulator's own files (registry and
// device database keys), which are UTF-8 JSON.
#include <string>

#include "platform/win/types.h"

std::string simUtf8Of(LPCWSTR wide);
WideString simWideOf(const std::string& utf8);
