#include "engine/devices/capture_client_open.h"

#include <algorithm>
#include <utility>

#include "engine/devices/endpoint_probe.h"
#include "engine/devices/ring_plan.h"
#include "platform/win/sync.h"
#include "platform/win/text.h"

namespace {

constexpr DWORD kLowLatencyFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
constexpr DWORD kPolledFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
constexpr DWORD kEventFlags = kPolledFlags | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

void closeEvent(HANDLE& event) {
    if (event) CloseHandle(std::exchange(event, nullptr));
}

void noteMixFormat(CaptureClientOpen& open, const WAVEFORMATEX* mix) {
    open.mixRate = mix ? mix->nSamplesPerSec : 0;
    open.mixBits = mix ? mix->wBitsPerSample : 0;
    open.mixChannels = mix ? mix->nChannels : 0;
}

void readMixFormat(CaptureClientOpen& open) {
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(open.client->GetMixFormat(&mix))) mix = nullptr;
    noteMixFormat(open, mix);
    if (mix) CoTaskMemFree(mix);
}

bool fail(CaptureClientOpen& open, const char* step, HRESULT hr) {
    open.ok = false;
    open.failedStep = step;
    open.failure = FAILED(hr) ? hr : E_POINTER;
    return false;
}

// Low-latency shared stream: only for an endpoint already mixing 48 kHz
// float in one or two channels. Any failure is silent; the caller falls back.
bool tryLowLatency(CaptureClientOpen& open) {
    ComRef<IAudioClient3> client3;
    if (FAILED(open.device->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, client3.putVoid())) || !client3) {
        return false;
    }
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(client3->GetMixFormat(&mix)) || !mix) return false;
    bool ok = false;
    HANDLE event = nullptr;
    UINT32 defaultPeriod = 0, fundamental = 0, minimum = 0, maximum = 0;
    if (mix->nSamplesPerSec == 48000 && (mix->nChannels == 1 || mix->nChannels == 2) && mix->wBitsPerSample == 32 &&
        SUCCEEDED(client3->GetSharedModeEnginePeriod(mix, &defaultPeriod, &fundamental, &minimum, &maximum))) {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ok = event && SUCCEEDED(client3->InitializeSharedAudioStream(kLowLatencyFlags, minimum, mix, nullptr)) &&
             SUCCEEDED(client3->SetEventHandle(event));
    }
    const uint32_t channels = mix->nChannels;
    if (ok) noteMixFormat(open, mix);
    CoTaskMemFree(mix);
    if (!ok) {
        closeEvent(event);
        return false;
    }
    *open.client.put() = client3.detach();
    open.bufferEvent = event;
    open.lowLatency = true;
    open.channels = channels;
    open.periodFrames = minimum;
    open.mode = "ic3-low-latency";
    return true;
}

bool openShared(CaptureClientOpen& open, const WAVEFORMATEX* format) {
    if (FAILED(open.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, open.client.putVoid()))) {
        open.client.reset();
    }
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A client initialised for event callbacks refuses to start without its
    // event, so a refused SetEventHandle also means a fresh, polled client.
    if (open.client && event &&
        SUCCEEDED(open.client->Initialize(AUDCLNT_SHAREMODE_SHARED, kEventFlags, open.minimumPeriod, 0, format, nullptr)) &&
        SUCCEEDED(open.client->SetEventHandle(event))) {
        open.bufferEvent = event;
    } else {
        closeEvent(event);
        HRESULT hr = open.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, open.client.putVoid());
        if (FAILED(hr) || !open.client) return fail(open, "shared Activate (no-event retry)", hr);
        hr = open.client->Initialize(AUDCLNT_SHAREMODE_SHARED, kPolledFlags, open.minimumPeriod, 0, format, nullptr);
        if (FAILED(hr)) return fail(open, "shared Initialize", hr);
    }
    open.channels = 2;
    open.mode = open.bufferEvent ? "autoconvertpcm" : "autoconvertpcm-polled";
    readMixFormat(open);
    return true;
}

// A polled stream whose buffer cannot hold one pass plus one device period
// gets a new client asking for that much; on refusal the old one stays.
void enlargePolledBuffer(CaptureClientOpen& open, const WAVEFORMATEX* format) {
    const RingPlan plan = planRing(kPlanInlineCapture, open.periodFrames, open.bufferFrames, open.passFrames);
    if (plan.minBufferFrames == 0) return;
    open.resized = initSharedClient(open.device.get(), open.client, kPolledFlags, format, plan.minBufferFrames,
                                    open.bufferFrames, open.resizeRefusal);
}

bool openOnDevice(CaptureClientOpen& open, const std::string& endpointId, bool lowLatencyAllowed, bool startNow) {
    HRESULT hr = S_OK;
    {
        EndpointProbe probe;
        if (!probeEndpoint(endpointId, probe)) return fail(open, probe.failedStep, probe.failure);
        takeProbedEndpoint(open, probe);
    }
    const WAVEFORMATEXTENSIBLE format = captureFormat();
    const bool lowLatency = lowLatencyAllowed && tryLowLatency(open);
    if (!lowLatency && !openShared(open, &format.Format)) return false;

    UINT32 frames = 0;
    hr = open.client->GetBufferSize(&frames);
    if (FAILED(hr) || frames == 0) return fail(open, "GetBufferSize", FAILED(hr) ? hr : E_UNEXPECTED);
    open.bufferFrames = open.firstBufferFrames = frames;
    if (!lowLatency) {
        const int64_t shared = open.defaultPeriod * 48000 / 10000000;
        open.periodFrames = static_cast<uint32_t>(std::clamp<int64_t>(shared, 1, 8192));
    }
    if (!open.bufferEvent) enlargePolledBuffer(open, &format.Format);

    hr = open.client->GetService(IID_IAudioCaptureClient, open.captureClient.putVoid());
    if (FAILED(hr) || !open.captureClient) return fail(open, "GetService", hr);
    open.ok = true;
    return !startNow || startCaptureClient(open);
}

}  // namespace

CaptureClientOpen::CaptureClientOpen(CaptureClientOpen&& o) noexcept
    : ok(o.ok), failure(o.failure), failedStep(std::move(o.failedStep)), device(std::move(o.device)),
      client(std::move(o.client)), captureClient(std::move(o.captureClient)),
      bufferEvent(std::exchange(o.bufferEvent, nullptr)), mode(std::move(o.mode)), lowLatency(o.lowLatency),
      channels(o.channels), periodFrames(o.periodFrames), bufferFrames(o.bufferFrames),
      firstBufferFrames(o.firstBufferFrames), passFrames(o.passFrames), defaultPeriod(o.defaultPeriod),
      minimumPeriod(o.minimumPeriod), resized(o.resized), resizeRefusal(o.resizeRefusal), mixRate(o.mixRate),
      mixBits(o.mixBits), mixChannels(o.mixChannels) {}

CaptureClientOpen::~CaptureClientOpen() { closeEvent(bufferEvent); }

WAVEFORMATEXTENSIBLE captureFormat() {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nAvgBytesPerSec = 384000;
    f.Format.nBlockAlign = 8;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

WideString deviceNameToWide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (length <= 0) return {};
    WideString wide(static_cast<size_t>(length), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

bool startCaptureClient(CaptureClientOpen& open) {
    const HRESULT hr = open.client ? open.client->Start() : E_POINTER;
    if (FAILED(hr)) return fail(open, "Start", hr);
    return true;
}

CaptureClientOpen openCaptureClient(const std::string& endpointId, uint32_t passFrames, bool lowLatencyAllowed,
                                    bool startNow) {
    CaptureClientOpen open;
    open.passFrames = std::max<uint32_t>(passFrames, 480);
    if (!openOnDevice(open, endpointId, lowLatencyAllowed, startNow)) {
        open.captureClient.reset();
        open.client.reset();
        open.device.reset();
        closeEvent(open.bufferEvent);
    }
    return open;
}
