/*
 * Builds converters behind one entry point: create refuses unusable settings, then builds through
 * the maker that replaceMaker installed, or through makeRvcModelStream when none is. Both share
 * that maker under makerLock, and a null result becomes an exception.
 */
#include "engine/persona/rvc_stream.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "engine/persona/rvc_model_stream.h"
#include "engine/persona/rvc_validators.h"

namespace {
// Streams are built on the voice build worker while tests may swap the maker
// from their own thread: the maker is read and replaced under a lock.
std::mutex makerLock;
RvcStream::Maker installedMaker;

void refuseBeforeBuilding(const RvcStreamConfig& config) {
    // Rounding half up decides here: 4.9 ms gives 0 frames and is refused, 5 ms gives 1 and
    // passes.
    if (blockFramesOf(config.blockMs) < 1) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", config.blockMs);
        throw std::runtime_error(std::string("[RvcStream] REFUSED: blockMs ") + text +
                                 " makes no whole 10 ms frame; no stream was built and no file was opened");
    }
    // The range test has to stand here, since validatePitchShift only words the refusal.
    if (config.f0UpKey < -48 || config.f0UpKey > 48)
        throw std::runtime_error(validatePitchShift("[RvcStream]", config.f0UpKey,
                                                    "no stream was built and no file was opened"));
}
}  // namespace

std::unique_ptr<RvcStream> RvcStream::create(const RvcStreamConfig& config) {
    refuseBeforeBuilding(config);
    Maker maker;
    {
        std::lock_guard<std::mutex> hold(makerLock);
        // A copy lets the build run outside the lock, so a slow build does not block replaceMaker,
        // and a swap meanwhile cannot destroy the maker in use.
        maker = installedMaker;
    }
    std::unique_ptr<RvcStream> stream = maker ? maker(config) : makeRvcModelStream(config);
    if (!stream) throw std::runtime_error("[RvcStream] the converter could not be built; no stream was built");
    return stream;
}

RvcStream::Maker RvcStream::replaceMaker(Maker maker) {
    std::lock_guard<std::mutex> hold(makerLock);
    Maker previous = std::move(installedMaker);
    installedMaker = std::move(maker);
    return previous;
}
