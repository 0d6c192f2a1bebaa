/*
 * Opens a render endpoint for 48 kHz stereo and writes samples to it. openRenderClient probes the
 * endpoint, tries exclusive mode if permitted, falls back to a shared stream, asks for a larger
 * shared buffer when the plan calls for one, then fetches the render service and starts the
 * client. The outcome, including a failed step, is gathered in one RenderClientOpen, so callers
 * must check ok before using its clients. Later writes must use the sample type the open settled
 * on.
 */
#include "engine/devices/wasapi_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/devices/capture_client_open.h"
#include "engine/devices/endpoint_probe.h"
#include "engine/devices/ring_plan.h"
#include "platform/win/process_env.h"

namespace {

// Windows converts the 48 kHz stereo float to the device's mix format, so shared mode needs no
// search for a format.
constexpr DWORD kSharedFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

// Some callers arrive with a success code but a null interface; E_POINTER then stands in, so
// failure never holds a success code. Both clients are dropped, while what was learned about the
// endpoint stays in open.
bool fail(RenderClientOpen& open, const char* step, HRESULT hr) {
    open.ok = false;
    open.failedStep = step;
    open.failure = FAILED(hr) ? hr : E_POINTER;
    open.renderClient.reset();
    open.client.reset();
    return false;
}

WAVEFORMATEXTENSIBLE stereo48k(WORD bits, const GUID& subFormat) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nBlockAlign = WORD(2 * bits / 8);
    f.Format.nAvgBytesPerSec = 48000u * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = subFormat;
    return f;
}

void tryExclusive(RenderClientOpen& open, IAudioClient* probe) {
    struct Candidate {
        const char* label;
        WAVEFORMATEXTENSIBLE format;
        uint8_t int16;
    };
    const Candidate candidates[] = {{"float32 stereo", renderFormatFloat32(), 0},
                                    {"int16 stereo", renderFormatInt16(), 1}};
    for (const Candidate& c : candidates) {
        WAVEFORMATEX* closest = nullptr;
        if (probe->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &c.format.Format, &closest) != S_OK) continue;
        open.exclusiveTried = true;
        HRESULT hr = initExclusiveAligned(open.device.get(), 0, open.minimumPeriod, c.format, open.client);
        // The second try doubles the period, for example from 30000 to 60000 units, or 3 to 6 ms.
        // Only the last result of the two is recorded for the format.
        if (FAILED(hr)) hr = initExclusiveAligned(open.device.get(), 0, 2 * open.minimumPeriod, c.format, open.client);
        open.exclusiveAttempts.push_back({c.label, hr});
        if (SUCCEEDED(hr)) {
            open.exclusive = true;
            open.int16Samples = c.int16;
            open.formatLabel = c.label;
            return;
        }
        open.lastExclusiveFailure = hr;
    }
}

// The speaker's shared buffer must hold a whole pass with room to spare:
// a device that plays from a buffer barely two periods long runs dry
// whenever a pass comes late.
void resizeForPass(RenderClientOpen& open) {
    const RingPlan plan = planRing(kPlanSharedRender, open.periodFrames, open.bufferFrames, open.passFrames);
    if (plan.minBufferFrames == 0) return;
    open.resizeFrames = plan.minBufferFrames;
    const WAVEFORMATEXTENSIBLE format = renderFormatFloat32();
    open.resized = initSharedClient(open.device.get(), open.client, kSharedFlags, &format.Format,
                                    plan.minBufferFrames, open.bufferFrames, open.resizeRefusal);
}

bool openOnDevice(RenderClientOpen& open, const std::string& endpointId, bool exclusivePermitted) {
    HRESULT hr = S_OK;
    {
        // The inner block ends the probe's life before a shared client is activated.
        EndpointProbe probe;
        if (!probeEndpoint(endpointId, probe)) return fail(open, probe.failedStep, probe.failure);
        takeProbedEndpoint(open, probe);
        if (exclusivePermitted) tryExclusive(open, probe.client.get());
    }
    if (!open.exclusive) {
        // Overrides what tryExclusive stored: after a fallback the flag tells that exclusive mode
        // was permitted, even if no format was supported.
        open.exclusiveTried = exclusivePermitted;
        hr = open.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, open.client.putVoid());
        if (FAILED(hr) || !open.client) return fail(open, "shared Activate", hr);
        const WAVEFORMATEXTENSIBLE format = renderFormatFloat32();
        // Shared mode requires a periodicity of 0, and the duration is only a request; the granted
        // size is read back below.
        hr = open.client->Initialize(AUDCLNT_SHAREMODE_SHARED, kSharedFlags, open.minimumPeriod, 0, &format.Format,
                                     nullptr);
        if (FAILED(hr)) return fail(open, "shared Initialize", hr);
        open.formatLabel = "float32 stereo";
        WAVEFORMATEX* mix = nullptr;
        if (SUCCEEDED(open.client->GetMixFormat(&mix)) && mix) {
            open.mixRate = mix->nSamplesPerSec;
            open.mixBits = mix->wBitsPerSample;
            open.mixChannels = mix->nChannels;
            CoTaskMemFree(mix);
        }
    }
    UINT32 frames = 0;
    hr = open.client->GetBufferSize(&frames);
    // A zero size comes with a success code, so E_UNEXPECTED is passed; fail would otherwise store
    // E_POINTER.
    if (FAILED(hr) || frames == 0) return fail(open, "GetBufferSize", FAILED(hr) ? hr : E_UNEXPECTED);
    open.bufferFrames = open.firstBufferFrames = frames;
    // An exclusive stream's period is its whole buffer. A shared one's comes from the device
    // period, 100000 units giving 480 frames, and is at least 1.
    open.periodFrames = open.exclusive
                            ? frames
                            : uint32_t(std::max<int64_t>(open.defaultPeriod * 48000 / 10000000, 1));
    // Must come before GetService: a render client belongs to the audio client it was obtained
    // from, and the resize works on open.client.
    if (!open.exclusive) resizeForPass(open);
    hr = open.client->GetService(IID_IAudioRenderClient, open.renderClient.putVoid());
    if (FAILED(hr) || !open.renderClient) return fail(open, "GetService", hr);
    hr = open.client->Start();
    if (FAILED(hr)) return fail(open, "Start", hr);
    open.ok = true;
    return true;
}

}  // namespace

bool exclusiveOutputEnvironment() {
    static const bool present = [] {
        WCHAR value[2];
        // An empty variable also returns 0, so the last error is cleared first and then tells
        // empty from absent. A value too long for the buffer returns the size needed, which is
        // above 0. The static keeps the first answer for the life of the process.
        SetLastError(0);
        const DWORD n = GetEnvironmentVariableW(u"VOCARI_EXCLUSIVE_OUT", value, 2);
        return n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }();
    return present;
}

WAVEFORMATEXTENSIBLE renderFormatFloat32() { return stereo48k(32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT); }
WAVEFORMATEXTENSIBLE renderFormatInt16() { return stereo48k(16, KSDATAFORMAT_SUBTYPE_PCM); }

HRESULT initExclusiveAligned(IMMDevice* device, DWORD flags, REFERENCE_TIME duration,
                             const WAVEFORMATEXTENSIBLE& format, ComRef<IAudioClient>& out) {
    out.reset();
    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, out.putVoid());
    if (FAILED(hr) || !out) {
        out.reset();
        return FAILED(hr) ? hr : E_POINTER;
    }
    hr = out->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, flags, duration, duration, &format.Format, nullptr);
    // GetBufferSize now reports the aligned size the device would take, but this client cannot be
    // initialised again, so a new one is activated.
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
        UINT32 frames = 0;
        out->GetBufferSize(&frames);
        out.reset();
        hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, out.putVoid());
        if (FAILED(hr) || !out) {
            out.reset();
            return FAILED(hr) ? hr : E_POINTER;
        }
        // Converts frames to 100 ns units, rounded to nearest: 128 frames at 48 kHz are 26666.67
        // and become 26667.
        const REFERENCE_TIME aligned =
            REFERENCE_TIME(std::floor(double(frames) * 1e7 / double(format.Format.nSamplesPerSec) + 0.5));
        hr = out->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, flags, aligned, aligned, &format.Format, nullptr);
    }
    if (FAILED(hr)) out.reset();
    return hr;
}

void convertRenderSamples(const float* interleaved, uint32_t frames, bool int16Samples, BYTE* destination) noexcept {
    const size_t samples = size_t(frames) * 2;
    if (!int16Samples) {
        std::memcpy(destination, interleaved, samples * sizeof(float));
        return;
    }
    for (size_t i = 0; i < samples; ++i) {
        // Clamping keeps the product within int16_t: 1.5 becomes 32767, -1 becomes -32767, and 0.5
        // becomes 16383.
        const float x = std::clamp(interleaved[i], -1.0f, 1.0f);
        const int16_t v = int16_t(x * 32767.0f);  // truncation toward zero
        std::memcpy(destination + 2 * i, &v, sizeof v);
    }
}

HRESULT writeRenderFrames(IAudioRenderClient* renderClient, const float* interleaved, uint32_t frames,
                          bool int16Samples) noexcept {
    BYTE* data = nullptr;
    // The frames must fit the buffer's free space, or GetBuffer fails and its code is returned
    // with nothing written.
    HRESULT hr = renderClient->GetBuffer(frames, &data);
    if (FAILED(hr)) return hr;
    if (frames == 0) return S_OK;
    convertRenderSamples(interleaved, frames, int16Samples, data);
    return renderClient->ReleaseBuffer(frames, 0);
}

RenderClientOpen openRenderClient(const std::string& endpointId, bool exclusivePermitted, uint32_t passFrames) {
    RenderClientOpen open;
    // A pass below 480 frames is planned as 480: 128 becomes 480, 1024 stays.
    open.passFrames = std::max<uint32_t>(passFrames, 480);
    openOnDevice(open, endpointId, exclusivePermitted);
    return open;
}
