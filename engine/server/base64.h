#pragma once
// Base64 in the standard alphabet with "=" padding: the handshake's accept
// value and plugin states on the wire.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string base64Encode(const uint8_t* bytes, size_t length);
// False for text that is not padded Base64 of the standard alphabet.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);
