/*
 * Opens a shared loopback client in one run of steps, from enumerator to Start, logging failures
 * as it goes. The client is first initialized with the default period, because its real buffer
 * size is an input to the ring plan. If the plan asks for a larger buffer, the client is replaced
 * and its capture service fetched again before streaming starts. A failed open gives back no COM
 * objects, only the recorded step and result.
 */
#include "engine/devices/loopback_capture_open.h"

#include <algorithm>

namespace {

constexpr REFERENCE_TIME kFallbackPeriod = 100000;  // 10 ms when the device will not say

// Going through uint32_t stops sign extension: 0x80070005 stays 0x80070005 instead of becoming
// 0xFFFFFFFF80070005.
uint64_t hrArg(HRESULT hr) { return uint64_t(uint32_t(hr)); }

bool fail(LoopbackCaptureOpen& open, StreamOpenLog& log, const char* step, HRESULT hr) {
    open.client.ok = false;
    open.client.failedStep = step;
    open.client.failure = hr;
    pushEngineEvent(log, kEventOpenStepFailed, {hrArg(hr), kOpenSideLoopback}, step);
    return false;
}

// Replaces the client by one whose buffer holds at least minFrames; a
// refusal is recorded and leaves the client as it was.
void enlarge(LoopbackCaptureOpen& open, StreamOpenLog& log, const WAVEFORMATEX* format, uint32_t minFrames) {
    CaptureClientOpen& c = open.client;
    // Saved first, because initSharedClient takes bufferFrames by reference and the event reports
    // both the old and the new size.
    const uint32_t firstFrames = c.bufferFrames;
    if (!initSharedClient(c.device.get(), c.client, kLoopbackStreamFlags, format, minFrames, c.bufferFrames,
                          c.resizeRefusal)) {
        recordPassSizedRefusal(log, c.resizeRefusal, kOpenSideLoopback);
        return;
    }
    pushEngineEvent(log, kEventPassSizedBuffer, {c.passFrames, firstFrames, minFrames, c.bufferFrames});
    c.resized = true;
}

// The capture service of whichever client the resize left in place.
bool resizeForPass(LoopbackCaptureOpen& open, StreamOpenLog& log, const WAVEFORMATEX* format, uint32_t minFrames) {
    CaptureClientOpen& c = open.client;
    // The capture service belongs to the client that may be replaced, so it is dropped first and
    // then requested from the client that remains. A refused resize is therefore not fatal, but
    // failing to get the service is.
    c.captureClient.reset();
    enlarge(open, log, format, minFrames);
    const HRESULT hr = c.client->GetService(IID_IAudioCaptureClient, c.captureClient.putVoid());
    if (FAILED(hr) || !c.captureClient) return fail(open, log, "GetService", hr);
    return true;
}

bool openOn(LoopbackCaptureOpen& open, const std::string& id, uint32_t passFrames, StreamOpenLog& log) {
    CaptureClientOpen& c = open.client;
    ComRef<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  enumerator.putVoid());
    if (FAILED(hr) || !enumerator) {
        c.failedStep = "MMDeviceEnumerator";
        c.failure = hr;
        // This failure has its own event kind, so it does not go through fail().
        pushEngineEvent(log, kEventNoEnumerator, {hrArg(hr), kOpenSideLoopback});
        return false;
    }
    hr = enumerator->GetDevice(deviceNameToWide(id).c_str(), c.device.put());
    if (FAILED(hr) || !c.device) return fail(open, log, "GetDevice", hr);
    hr = c.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, c.client.putVoid());
    if (FAILED(hr) || !c.client) return fail(open, log, "Activate", hr);
    if (FAILED(c.client->GetDevicePeriod(&c.defaultPeriod, &c.minimumPeriod)))
        c.defaultPeriod = c.minimumPeriod = kFallbackPeriod;

    const WAVEFORMATEXTENSIBLE format = captureFormat();
    hr = c.client->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackStreamFlags, c.defaultPeriod, 0, &format.Format,
                              nullptr);
    if (FAILED(hr)) return fail(open, log, "Initialize", hr);
    hr = c.client->GetService(IID_IAudioCaptureClient, c.captureClient.putVoid());
    if (FAILED(hr) || !c.captureClient) return fail(open, log, "GetService", hr);
    UINT32 frames = 0;
    hr = c.client->GetBufferSize(&frames);
    // A successful call that reports an empty buffer has no error code of its own, so E_UNEXPECTED
    // is recorded.
    if (FAILED(hr) || frames == 0) return fail(open, log, "GetBufferSize", FAILED(hr) ? hr : E_UNEXPECTED);

    const uint32_t B = frames;
    const uint32_t P = passFrames;
    // Periods are in 100 ns units: 100000 * 48000 / 10000000 = 480 frames. The clamp below keeps
    // the planner's period between 1 and 8192 whatever the device reports.
    const int64_t periodFrames = c.defaultPeriod * 48000 / 10000000;
    const uint32_t T = uint32_t(std::clamp<int64_t>(periodFrames, 1, 8192));
    c.bufferFrames = c.firstBufferFrames = B;
    c.periodFrames = T;
    c.passFrames = P;
    c.channels = 2;
    open.plan = StreamPlan{kPlanLoopback, T, B, P};
    const RingPlan ring = planRing(kPlanLoopback, T, B, P);
    // Zero means the plan accepts the buffer as it is.
    if (ring.minBufferFrames != 0 && !resizeForPass(open, log, &format.Format, ring.minBufferFrames)) return false;

    // The mix format is only reported, since the stream itself uses captureFormat(). A failure
    // leaves zeros in the record and does not stop the open.
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(c.client->GetMixFormat(&mix))) mix = nullptr;
    c.mixRate = mix ? mix->nSamplesPerSec : 0;
    c.mixBits = mix ? mix->wBitsPerSample : 0;
    c.mixChannels = mix ? mix->nChannels : 0;
    if (mix) CoTaskMemFree(mix);
    if (EngineEvent* e = pushEngineEvent(log, kEventLoopbackPlanned,
                                         {48000, c.bufferFrames, 2, uint64_t(std::max<int64_t>(periodFrames, 0)),
                                          c.mixRate, c.mixBits, c.mixChannels}))
        e->extra0 = millisecondsBits(double(c.bufferFrames) * 1000.0 / 48000.0);

    hr = c.client->Start();
    if (FAILED(hr)) return fail(open, log, "Start", hr);
    // Set only after Start succeeds; openLoopbackCapture uses it to decide whether to keep the
    // objects.
    c.ok = true;
    c.mode = "loopback";
    return true;
}

}  // namespace

LoopbackCaptureOpen openLoopbackCapture(const std::string& renderEndpointId, uint32_t passFrames,
                                        StreamOpenLog& log) {
    LoopbackCaptureOpen open;
    openOn(open, renderEndpointId, std::max<uint32_t>(passFrames, 1), log);
    // Releases the capture service, then the client, then the device. failedStep and failure stay
    // for the caller.
    if (!open.client.ok) {
        open.client.captureClient.reset();
        open.client.client.reset();
        open.client.device.reset();
    }
    return open;
}
