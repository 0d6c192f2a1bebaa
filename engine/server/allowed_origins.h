#pragma once
// The browser origins the engine's WebSocket accepts: the desktop shell's web
// view under each scheme it serves its pages from, and its development server.
// Compared exactly against the lower-cased Origin header.
#include <array>
#include <string_view>

inline constexpr std::array<std::string_view, 4> kAllowedOrigins = {
    "vocari://localhost",
    "http://vocari.localhost",
    "https://vocari.localhost",
    "http://localhost:5173",
};
