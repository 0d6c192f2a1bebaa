#pragma once
// Text, environment and folder helpers shared across the engine. Text is UTF-8
// inside the engine and UTF-16 only at Windows interfaces; a name that is not
// valid Unicode is never converted with substitutes, so callers can refuse it.
#include <string>

#include "platform/win/types.h"

// Exact UTF-16 -> UTF-8; false (output empty) when the text holds an unpaired surrogate.
bool toUtf8(const WideString& wide, std::string& out);
// Exact UTF-8 -> UTF-16; empty when the input is empty or not valid UTF-8.
WideString toWide(const std::string& utf8);
// False only when the variable is not set; a variable set to nothing is true with empty text.
bool readEnvWide(const WCHAR* name, WideString& out);
// True only for a set, non-empty, valid value. "invalid" reports a value that is not valid Unicode.
bool readEnvUtf8(const WCHAR* name, std::string& out, bool* invalid = nullptr);
// The running executable's folder with its trailing separator; empty when unknown.
std::string exeFolder();
// The folder named by VOCARI_MODEL_DIR, ending with a separator; false when unset,
// empty or not valid Unicode (then `error`, when given, says why).
bool modelFolder(std::string& out, std::string* error = nullptr);
