#include "engine/base/console_line.h"

#include <cstdio>
#include <string>

namespace {
void printLine(std::FILE* stream, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}
}  // namespace

void printOutLine(std::string_view line) { printLine(stdout, line); }
void printErrLine(std::string_view line) { printLine(stderr, line); }
