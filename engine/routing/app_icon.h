#pragma once
// An executable's shell icon as a PNG file in Base64 text, as the desktop
// shell shows it beside an application's name. GDI+ must be running in the
// process (the session monitor's thread starts it); without it icons are empty.
#include <cstddef>
#include <string>

#include "platform/win/types.h"

std::string encodeAppIconPng(const WideString& exePath);
// RFC 4648 Base64 with padding and no line breaks.
std::string encodeBase64(const unsigned char* bytes, size_t count);
