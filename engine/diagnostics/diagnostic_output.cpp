#include "engine/diagnostics/diagnostic_output.h"

#include "engine/base/console_line.h"

void DiagnosticOutput::write(bool toErr, const std::string& line) const {
    if (sink) {
        sink(toErr, line);
        return;
    }
    if (toErr) {
        printErrLine(line);
    } else {
        printOutLine(line);
    }
}
