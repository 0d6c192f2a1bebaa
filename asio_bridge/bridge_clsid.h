#pragma once
// The driver's fixed class identifier: hosts create the driver with it as
// both class and interface, and registration writes it under the ASIO key.
#include "platform/win/types.h"

constexpr CLSID kVocariAsioDriverClsid = {0x5E1C0A7B, 0x3D2F, 0x4B8E, {0x9A, 0x61, 0x7C, 0x0D, 0x24, 0xE3, 0x51, 0xB9}};
