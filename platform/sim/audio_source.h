#pragma once
// What a capture endpoint records. A source is a pure function of the
// endpoint's device frame position, so every stream open on one endpoint hears
// the same signal at the same position, and a test can recompute it.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sim/machine_description.h"

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Interleaved float frames [position, position + frames) at the endpoint's mix format.
    virtual void fill(uint64_t position, float* out, uint32_t frames) const = 0;
    virtual bool silent() const { return false; }
};

// Builds the source for an endpoint's mix format; a WAV file is loaded and
// converted to the mix rate and channels here. Null with a reason on failure.
std::shared_ptr<const AudioSource> makeAudioSource(const SourceSpec& description, const FormatSpec& mix, std::string& error);
