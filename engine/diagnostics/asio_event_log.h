#pragma once
// The lines of the ASIO host's driver-load log: its records in order, with the
// driver's channel list printed in place of the record that announced it.
#include <vector>

#include "engine/base/asio_host_log.h"
#include "engine/diagnostics/event_line_format.h"

void printAsioEventLog(const AsioHostLog& copy, std::vector<EventLine>& lines);
