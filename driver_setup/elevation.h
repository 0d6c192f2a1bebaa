#pragma once
// Whether this process runs elevated: the driver calls need it, and fail in
// misleading ways without it.
bool isElevated();
