#include "engine/diagnostics/diagnostic_output.h"

#include <cstdio>

void DiagnosticOutput::write(bool toErr, const std::string& line) const {
    if (sink) {
        sink(toErr, line);
        return;
    }
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    std::FILE* stream = toErr ? stderr : stdout;
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}
