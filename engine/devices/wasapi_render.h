#pragma once
// Opens the WASAPI render stream of one hardware output: exclusive float32,
// then exclusive int16 when exclusive output is permitted, else (and as the
// fall-back) shared with format conversion; and writes a pass's samples into
// the stream in whichever sample format it was opened with.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/devices/com_ref.h"
#include "engine/devices/pass_sized_client.h"
#include "platform/win/audio_client.h"
#include "platform/win/mmdevice.h"
#include "platform/win/wave_format.h"

// One exclusive format the endpoint accepted and the open tried: S_OK when
// it worked, else the result of its second, doubled-buffer try.
struct ExclusiveAttempt {
    std::string label;
    HRESULT result = S_OK;
};

struct RenderClientOpen {
    bool ok = false;
    HRESULT failure = S_OK;  // the failing call's result when !ok
    std::string failedStep;  // "GetDevice", "shared Initialize", ...
    ComRef<IMMDevice> device;
    ComRef<IAudioClient> client;
    ComRef<IAudioRenderClient> renderClient;
    bool exclusive = false;
    bool exclusiveTried = false;  // permitted, but no candidate format worked
    uint8_t int16Samples = 0;
    std::string formatLabel;      // "float32 stereo" or "int16 stereo"
    uint32_t bufferFrames = 0;    // B
    uint32_t firstBufferFrames = 0;  // B before a resize for the pass
    uint32_t resizeFrames = 0;       // the buffer asked for by the resize; 0 when none was needed
    bool resized = false;
    PassSizedRefusal resizeRefusal;  // the larger client the endpoint would not give
    uint32_t passFrames = 480;
    uint32_t periodFrames = 0;    // B when exclusive, the default period in frames when shared
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    HRESULT lastExclusiveFailure = S_OK;
    std::vector<ExclusiveAttempt> exclusiveAttempts;  // in the order tried
    // A shared stream's mix format, for the open's record only (0 when exclusive or unreadable).
    uint32_t mixRate = 0;
    uint32_t mixBits = 0;
    uint32_t mixChannels = 0;
};

// Whether VOCARI_EXCLUSIVE_OUT is present (any value, empty included); read
// once per process.
bool exclusiveOutputEnvironment();

// exclusivePermitted: the variable is present, the slot is a hardware output
// and the endpoint is not one of the program's own. Device thread only.
// A shared stream whose buffer cannot take one pass with the device's share
// of it (the pass over 0.55) asks for a new client that can; a refused resize
// keeps the first client.
RenderClientOpen openRenderClient(const std::string& endpointId, bool exclusivePermitted,
                                  uint32_t passFrames = 480);

// Activates a client and initialises it exclusively with buffer duration =
// periodicity = duration; a refusal for an unaligned buffer is retried once
// with the duration of the aligned buffer the device names.
HRESULT initExclusiveAligned(IMMDevice* device, DWORD flags, REFERENCE_TIME duration,
                             const WAVEFORMATEXTENSIBLE& format, ComRef<IAudioClient>& out);

// The two exclusive candidates in the order they are tried.
WAVEFORMATEXTENSIBLE renderFormatFloat32();
WAVEFORMATEXTENSIBLE renderFormatInt16();

// Writes `frames` interleaved stereo floats into a render buffer: as they are
// for a float stream, or clamped to [-1, 1] and scaled by 32767 (truncated)
// for an int16 stream. Real-time: no allocation.
void convertRenderSamples(const float* interleaved, uint32_t frames, bool int16Samples, BYTE* destination) noexcept;
// Takes the render buffer, fills it and releases it.
HRESULT writeRenderFrames(IAudioRenderClient* renderClient, const float* interleaved, uint32_t frames,
                          bool int16Samples) noexcept;
