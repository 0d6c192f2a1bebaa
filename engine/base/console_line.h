#pragma once
// Console lines: each line and its line end leave in one write,
// so lines from different threads never interleave.
#include <string_view>

void printOutLine(std::string_view line);
void printErrLine(std::string_view line);
