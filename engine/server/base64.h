#pragma once
// Base64 in the standard alphabet with "=" padding, for the handshake's accept value.
#include <cstddef>
#include <cstdint>
#include <string>

std::string base64Encode(const uint8_t* bytes, size_t length);
