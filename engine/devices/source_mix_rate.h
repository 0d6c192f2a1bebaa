#pragma once
// The rate at which an application feeds a virtual driver source: the mix
// rate of the source's render endpoint, which the bus-source resampler
// converts from. Called on a server client thread when a channel is bound.
#include <string>

// A standard rate of the endpoint's mix format; 48000 when it cannot be read
// (silently) or is not a standard rate (with a warning line).
double sourceMixRate(const std::string& deviceId);
