// Checks that a console transcript holds each line in the given order, for
// tests that read what a child engine printed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Fails at the first needle that is missing or appears before the one ahead of it.
inline void expectInOrder(const std::string& text, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const std::string& n : needles) {
        const size_t found = text.find(n, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n << "\n" << text;
        at = found + n.size();
    }
}
