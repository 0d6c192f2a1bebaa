#pragma once
// The shell's folder maker: a folder together with every missing folder
// above it, which the engine uses for its place in the user's application
// data (a fresh account has not even the folders above it yet).
#include "platform/win/types.h"

struct HWND__;
using HWND = HWND__*;
struct SECURITY_ATTRIBUTES;

constexpr int ERROR_BAD_PATHNAME = 161;

// ERROR_SUCCESS when it made the folder; ERROR_ALREADY_EXISTS when a folder
// has the name, ERROR_FILE_EXISTS when something else has it; ERROR_BAD_PATHNAME
// for a path that is not absolute; otherwise the error of the first folder
// that could not be made. Every folder it makes is private to the user
// (0700), as the XDG base directory rules ask of the folders they name; the
// ones that exist keep their rights.
int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* attributes);
