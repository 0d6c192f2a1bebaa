#pragma once
// The simulator's call log: stream opens with their flags, formats and
// periods, exclusive holders, notification registrations. One line per call,
// appended to calls.log in the sim root so that `vocari-sim log` shows what
// any process on the simulated machine did. Never written from buffer calls.
#include <string>
#include <vector>

void logSimCall(const std::string& line);
std::vector<std::string> readSimCallLog();
void clearSimCallLog();
