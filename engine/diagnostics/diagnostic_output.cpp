/*
 * Hands lines to the sink when one is set and otherwise to the console printers; several lines
 * reach the sink in a single call.
 */
#include "engine/diagnostics/diagnostic_output.h"

#include "engine/base/console_line.h"

void DiagnosticOutput::write(bool toErr, const std::string& line) const {
    if (sink) {
        sink(toErr, line);
    } else if (toErr) {
        printErrLine(line);
    } else {
        printOutLine(line);
    }
}

void DiagnosticOutput::outLines(const std::vector<std::string>& lines) const {
    if (!sink) return printOutLines(lines);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) joined += '\n';
        joined += lines[i];
    }
    sink(false, joined);
}
