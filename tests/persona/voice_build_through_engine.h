#pragma once
// A voice built on channel 0 through the engine's own apply path, as a
// client's request builds it, for the tests of files a voice must refuse
// unread: what the build printed and how far it raised the peak resident size.
#include <string>

struct EngineVoiceBuild {
    std::string err;       // what the engine printed to stderr
    long peakRiseKb = 0;   // the rise of the process's peak resident size
};

EngineVoiceBuild buildVoiceThroughEngine(const std::string& generator, const std::string& melBasis);
