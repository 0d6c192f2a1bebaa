#pragma once
// Debugger output: the only log of a driver library that runs inside someone
// else's process, where stdout and stderr belong to the host.
#include "platform/win/types.h"

void OutputDebugStringA(LPCSTR text);
