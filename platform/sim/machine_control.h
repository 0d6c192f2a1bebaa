#pragma once
// Changes to the simulated machine's audio: what `vocari-sim` and tests do to
// it. Each change rewrites machine.json under the machine lock, then reloads
// this process's machine at once; other processes pick it up from the file.
// Functions return an empty string on success, else the reason for refusal.
#include <functional>
#include <string>

#include "platform/sim/machine_description.h"

std::string addEndpoint(const EndpointSpec& description);
std::string removeEndpoint(const std::string& id);
std::string setEndpointState(const std::string& id, DWORD state);
// role -1: every role.
std::string setDefaultEndpoint(const std::string& id, int role);
std::string setEndpointFormat(const std::string& id, const FormatSpec& mix, const FormatSpec& device);
std::string setEndpointPeriods(const std::string& id, REFERENCE_TIME defaultPeriod, REFERENCE_TIME minimumPeriod);
std::string setEndpointClockError(const std::string& id, double ppm);
std::string setEndpointSource(const std::string& id, const SourceSpec& source);
std::string setEndpointTap(const std::string& id, const std::string& wavPath);
// Marks the next `packets` capture packets with flags (a discontinuity also loses the period).
std::string injectGlitch(const std::string& id, DWORD flags, uint32_t packets);
std::string injectFailure(const FailureSpec& failure);
std::string clearFailures();
// Any other change to an endpoint's description.
std::string editEndpoint(const std::string& id, const std::function<void(EndpointSpec&)>& edit);

// A capture or render endpoint with plausible defaults, for `add`.
EndpointSpec plainEndpoint(const std::string& id, EDataFlow flow, const std::string& name);
