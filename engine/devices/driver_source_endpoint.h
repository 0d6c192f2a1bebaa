#pragma once
// Which of the virtual driver's six sources an endpoint id names, found
// through the endpoint's topology as the app caches find them: a source is a
// render endpoint, and cannot be opened as a capture stream.
#include <string>

// Source number 1 to 6, or 0 for any other endpoint (or an id that names none).
// Joins COM on the calling thread for the call when it has not.
int driverSourceOfEndpoint(const std::string& deviceId);
