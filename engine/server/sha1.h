#pragma once
// SHA-1, as the WebSocket opening handshake needs it to compute its accept value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// One compression of a 64-byte block into the five state words.
void sha1Block(uint32_t state[5], const uint8_t block[64]);

// The 20-byte digest of a whole message.
std::array<uint8_t, 20> sha1Digest(std::string_view message);
