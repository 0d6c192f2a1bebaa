// The audio client of a simulated endpoint and its capture and render
// services. Opening checks what Windows checks (formats, modes, periods,
// exclusive holders) and logs every open; the buffer calls only touch the
// stream's lock-free core.
#include <algorithm>
#include <cstdio>

#include "platform/sim/call_log.h"
#include "platform/sim/endpoint_objects.h"
#include "platform/sim/exclusive_hold.h"
#include "platform/sim/sim_endpoint.h"
#include "platform/win/audio_client.h"

namespace {

// Always eight hex digits, so flags line up and compare as text across log lines: 0x40000 gives
// "0x00040000". That is ten characters and the terminator, which fits the 16 bytes.
std::string flagsText(DWORD flags) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", flags);
    return buf;
}

// The capture service of one stream. GetBuffer only looks at the front packet and ReleaseBuffer
// takes it off the queue, so the two must alternate. It shares ownership of the stream core, which
// therefore stays valid even if the audio client is released first.
class SimCaptureClient final : public ComObject<IAudioCaptureClient> {
public:
    explicit SimCaptureClient(std::shared_ptr<StreamCore> c) : core(std::move(c)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IAudioCaptureClient) {
            *out = static_cast<IAudioCaptureClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition) override {
        if (!data || !frames || !flags) return E_POINTER;
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        // The outputs are cleared before this, so a configured failure leaves a null pointer and
        // zero frames behind. It also comes before the stream's own state, so it wins over an
        // invalidated device or a packet still out.
        if (HRESULT hr = core->endpoint->faults().check("IAudioCaptureClient::GetBuffer", core->endpoint->id); FAILED(hr))
            return hr;
        if (core->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // One packet may be out at a time; a second call before ReleaseBuffer is refused and the
        // first packet stays held.
        if (held) return AUDCLNT_E_OUT_OF_ORDER;
        BYTE* bytes = nullptr;
        const CapturePacket* p = core->frontPacket(&bytes);
        // This is a success code, so FAILED() does not catch it; the caller has to look at the
        // code or the zero frame count. Nothing is held afterwards, and a ReleaseBuffer would be
        // out of order.
        if (!p) return AUDCLNT_S_BUFFER_EMPTY;
        // Doubles as the mark that a packet is out, which works because a packet carries at least
        // one frame.
        held = p->frames;
        *data = bytes;
        *frames = p->frames;
        *flags = p->flags;
        // Both positions are optional; callers that don't track device time pass null.
        if (devicePosition) *devicePosition = p->devicePosition;
        if (qpcPosition) *qpcPosition = p->qpcPosition;
        return S_OK;
    }
    HRESULT ReleaseBuffer(UINT32 frames) override {
        if (core->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!held) return AUDCLNT_E_OUT_OF_ORDER;
        // A packet is consumed whole or not at all. With 480 frames held, releasing 480 pops the
        // packet, releasing 0 leaves it in front so that the next GetBuffer gives it again, and
        // releasing 240 is refused with the packet still held.
        if (frames != 0 && frames != held) return AUDCLNT_E_INVALID_SIZE;
        if (frames) core->popPacket();
        held = 0;
        return S_OK;
    }
    HRESULT GetNextPacketSize(UINT32* frames) override {
        if (!frames) return E_POINTER;
        *frames = 0;
        // Asks the queue without regard to a held packet: since GetBuffer doesn't pop, a packet
        // that is out still sits in the queue until it is released.
        if (HRESULT hr = core->endpoint->faults().check("IAudioCaptureClient::GetNextPacketSize", core->endpoint->id);
            FAILED(hr))
            return hr;
        if (core->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = core->nextPacketFrames();
        return S_OK;
    }

private:
    std::shared_ptr<StreamCore> core;
    // Frames of the packet that is out, 0 when none is.
    UINT32 held = 0;
};

// The render service of one stream. GetBuffer lends the core's staging memory and ReleaseBuffer
// commits what was written there, so nothing reaches the stream until the release. Like the
// capture service it keeps the core alive by itself.
class SimRenderClient final : public ComObject<IAudioRenderClient> {
public:
    explicit SimRenderClient(std::shared_ptr<StreamCore> c) : core(std::move(c)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IAudioRenderClient) {
            *out = static_cast<IAudioRenderClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
        if (!data) return E_POINTER;
        *data = nullptr;
        if (HRESULT hr = core->endpoint->faults().check("IAudioRenderClient::GetBuffer", core->endpoint->id); FAILED(hr))
            return hr;
        if (core->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // The staging memory is lent once at a time; a second loan would hand out the same area
        // while the first is still being filled.
        if (requested) return AUDCLNT_E_OUT_OF_ORDER;
        // The request is taken in full or refused, never shortened, so callers work out the free
        // room from GetCurrentPadding first.
        if (frames > core->writableFrames()) return AUDCLNT_E_BUFFER_TOO_LARGE;
        // Asking for nothing succeeds with a null pointer and opens no loan, so no release is owed
        // and the next GetBuffer is not out of order.
        if (frames == 0) return S_OK;
        requested = frames;
        *data = core->staging();
        return S_OK;
    }
    HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
        if (core->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // The same test tells two mistakes apart: after a request for 480, releasing 500 is an
        // invalid size, while releasing 1 with no request open is out of order. Either way an open
        // request stays open.
        if (frames > requested) return requested ? AUDCLNT_E_INVALID_SIZE : AUDCLNT_E_OUT_OF_ORDER;
        // Committing fewer frames than requested is allowed: 300 of 480 queues 300 and gives up
        // the rest, because the request is closed below. The silent flag is passed on so that the
        // core decides what those frames hold.
        core->commit(frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
        requested = 0;
        return S_OK;
    }

private:
    std::shared_ptr<StreamCore> core;
    // Frames lent by GetBuffer and not yet released, 0 when no loan is open.
    UINT32 requested = 0;
};

// One client carries at most one stream. It starts without a core; a successful Initialize or
// InitializeSharedAudioStream creates it, and from then on both refuse to run again. The methods
// that need a stream answer AUDCLNT_E_NOT_INITIALIZED until then. Clients are bound to the
// endpoint's incarnation at their creation and report invalidation once it has moved on.
class SimAudioClient final : public ComObject<IAudioClient3> {
public:
    // The incarnation is read through the member, not the moved-from parameter, so the endpoint
    // has to stay declared before it.
    explicit SimAudioClient(std::shared_ptr<SimEndpoint> ep) : endpoint(std::move(ep)), incarnation(endpoint->incarnation()) {}
    ~SimAudioClient() override {
        // A client dropped without Stop still has its stream registered with the endpoint; this
        // takes it off.
        if (core && core->running.load()) endpoint->stopStream(core.get());
    }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IAudioClient || iid == IID_IAudioClient3) {
            *out = static_cast<IAudioClient3*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    // Wraps the real work so that each return path, refusals included, is logged with its result.
    // The buffer and period at the end of the line describe the existing stream, so a refused
    // second Initialize shows those of the first.
    HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME periodicity,
                       const WAVEFORMATEX* format, const GUID*) override {
        HRESULT hr = initialize(mode, flags, duration, periodicity, format);
        logSimCall("Initialize endpoint=" + endpoint->id + (mode == AUDCLNT_SHAREMODE_EXCLUSIVE ? " exclusive" : " shared") +
                   " flags=" + flagsText(flags) + " duration=" + std::to_string(duration) + " periodicity=" +
                   std::to_string(periodicity) + " format=" + formatText(format) + " hr=" + hresultText(hr) +
                   (core ? " buffer=" + std::to_string(core->setup.bufferFrames) +
                               " period=" + std::to_string(core->setup.periodFrames)
                         : ""));
        return hr;
    }

    HRESULT GetBufferSize(UINT32* frames) override {
        if (!frames) return E_POINTER;
        if (HRESULT hr = check("IAudioClient::GetBufferSize"); FAILED(hr)) return hr;
        // The retry runs like this: an exclusive Initialize fails with
        // AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, the caller reads the aligned frame count here, turns
        // it into a duration and initializes again. No core exists in between.
        if (!core) {
            // After a refused unaligned exclusive Initialize, the aligned size is readable.
            if (alignedFrames) {
                *frames = alignedFrames;
                return S_OK;
            }
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        *frames = core->setup.bufferFrames;
        return S_OK;
    }
    HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
        if (!latency) return E_POINTER;
        // The latency is one period in units of 100 ns: 480 frames at 48000 Hz give 100000, or 10
        // ms. The cast has to come before the multiplication, since 480 * 10'000'000 no longer
        // fits 32 bits.
        if (!core) return AUDCLNT_E_NOT_INITIALIZED;
        *latency = static_cast<REFERENCE_TIME>(core->setup.periodFrames) * 10'000'000 / core->setup.format.rate;
        return S_OK;
    }
    // Padding is what waits in the buffer: captured frames not yet read for a capture or loopback
    // stream, written frames not yet played for a render stream.
    HRESULT GetCurrentPadding(UINT32* frames) override {
        if (!frames) return E_POINTER;
        *frames = 0;
        // Goes to the fault table directly instead of through check(), so a client without a
        // stream hears that it is not initialized even when the endpoint has moved on.
        if (HRESULT hr = endpoint->faults().check("IAudioClient::GetCurrentPadding", endpoint->id); FAILED(hr)) return hr;
        if (!core) return AUDCLNT_E_NOT_INITIALIZED;
        if (core->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = core->setup.capture ? core->queuedFrames() : core->padding();
        return S_OK;
    }
    // Tells what Initialize takes without conversion. Shared mode gives S_OK for the mix format
    // and S_FALSE with the mix format as a suggestion for other streamable ones; exclusive mode
    // has only yes or no. AUTOCONVERTPCM is not considered, so Initialize with that flag also
    // accepts formats answered S_FALSE here.
    HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format, WAVEFORMATEX** closest) override {
        if (closest) *closest = nullptr;
        if (!format) return E_POINTER;
        if (HRESULT hr = check("IAudioClient::IsFormatSupported"); FAILED(hr)) return hr;
        FormatSpec f;
        if (!formatFromWave(format, f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        auto s = endpoint->description();
        if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return acceptsExclusive(*s, f) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
        // Only shared mode has a suggestion to return, so the pointer is demanded after the
        // exclusive answer has been given.
        if (!closest) return E_POINTER;
        if (f.sameSamples(s->mixFormat)) return S_OK;
        // A format no stream can carry gets an error, not a suggestion.
        if (!streamableFormat(f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        *closest = allocWaveFormat(s->mixFormat);
        return S_FALSE;
    }
    // The returned format is allocated for the caller, who has to free it; on failure the pointer
    // stays null.
    HRESULT GetMixFormat(WAVEFORMATEX** format) override {
        if (!format) return E_POINTER;
        *format = nullptr;
        if (HRESULT hr = check("IAudioClient::GetMixFormat"); FAILED(hr)) return hr;
        *format = allocWaveFormat(endpoint->description()->mixFormat);
        return S_OK;
    }
    HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
        if (!defaultPeriod && !minimumPeriod) return E_POINTER;
        if (HRESULT hr = check("IAudioClient::GetDevicePeriod"); FAILED(hr)) return hr;
        auto s = endpoint->description();
        if (defaultPeriod) *defaultPeriod = s->defaultPeriod;
        if (minimumPeriod) *minimumPeriod = s->minimumPeriod;
        return S_OK;
    }
    HRESULT Start() override {
        if (HRESULT hr = check("IAudioClient::Start"); FAILED(hr)) return hr;
        if (!core) return AUDCLNT_E_NOT_INITIALIZED;
        if (core->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (core->running.load()) return AUDCLNT_E_NOT_STOPPED;
        // An event-driven stream without an event would run with nobody woken, so Start insists on
        // SetEventHandle first.
        if (core->setup.eventDriven && !eventSet) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        // Set before the endpoint takes the stream on, so the endpoint never gets a stream that is
        // still marked stopped.
        core->running.store(true);
        endpoint->startStream(core);
        return S_OK;
    }
    HRESULT Stop() override {
        if (HRESULT hr = check("IAudioClient::Stop"); FAILED(hr)) return hr;
        if (!core) return AUDCLNT_E_NOT_INITIALIZED;
        // Testing and clearing in one atomic step lets only one of two concurrent Stops unregister
        // the stream; the other gets S_FALSE, as does a Stop before any Start. The core is kept,
        // so Start can follow again.
        if (!core->running.exchange(false)) return S_FALSE;
        endpoint->stopStream(core.get());
        return S_OK;
    }
    HRESULT Reset() override {
        if (HRESULT hr = check("IAudioClient::Reset"); FAILED(hr)) return hr;
        if (!core) return AUDCLNT_E_NOT_INITIALIZED;
        // Clearing the buffer is refused while the endpoint is working on the stream, so the order
        // is Stop, Reset, Start.
        if (core->running.load()) return AUDCLNT_E_NOT_STOPPED;
        core->reset();
        return S_OK;
    }
    HRESULT SetEventHandle(HANDLE event) override {
        if (HRESULT hr = check("IAudioClient::SetEventHandle"); FAILED(hr)) return hr;
        if (!event || event == INVALID_HANDLE_VALUE) return E_INVALIDARG;
        if (!core) return AUDCLNT_E_NOT_INITIALIZED;
        if (!core->setup.eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        core->setEvent(event);
        // Stays set for the client's lifetime, so one handle serves every later Start.
        eventSet = true;
        return S_OK;
    }
    HRESULT GetService(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (HRESULT hr = check("IAudioClient::GetService"); FAILED(hr)) return hr;
        if (!core) return AUDCLNT_E_NOT_INITIALIZED;
        if (core->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // The service follows the direction of the data, not that of the endpoint: a loopback
        // stream on a render endpoint counts as capture and gets the capture service. Each call
        // makes a new object with its own loan state over the same core.
        if (iid == IID_IAudioCaptureClient && core->setup.capture) {
            *out = static_cast<IAudioCaptureClient*>(new SimCaptureClient(core));
            return S_OK;
        }
        if (iid == IID_IAudioRenderClient && !core->setup.capture) {
            *out = static_cast<IAudioRenderClient*>(new SimRenderClient(core));
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* defaultPeriod, UINT32* fundamental,
                                      UINT32* minPeriod, UINT32* maxPeriod) override {
        if (!format || !defaultPeriod || !fundamental || !minPeriod || !maxPeriod) return E_POINTER;
        if (HRESULT hr = check("IAudioClient3::GetSharedModeEnginePeriod"); FAILED(hr)) return hr;
        auto s = endpoint->description();
        FormatSpec f;
        // The periods apply to the mix format only, the same restriction
        // InitializeSharedAudioStream has.
        if (!formatFromWave(format, f) || !f.sameSamples(s->mixFormat)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        uint32_t def = framesForDuration(s->defaultPeriod, s->mixFormat.rate);
        *defaultPeriod = def;
        // Without low-latency support all four values are the default period, for example 480
        // frames for 10 ms at 48000 Hz, and that is then the one period initializeLowLatency
        // accepts.
        if (s->lowLatency.supported) {
            *fundamental = s->lowLatency.fundamental;
            *minPeriod = s->lowLatency.minimum;
            *maxPeriod = s->lowLatency.maximum;
        } else {
            *fundamental = *minPeriod = *maxPeriod = def;
        }
        return S_OK;
    }
    // Works before initialization and skips check(). A stream opened at the default period, or no
    // stream, reports the endpoint's default period in mix-rate frames.
    HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* currentPeriod) override {
        if (!format || !currentPeriod) return E_POINTER;
        auto s = endpoint->description();
        *format = allocWaveFormat(s->mixFormat);
        *currentPeriod = core && core->setup.lowLatency ? core->setup.periodFrames
                                                        : framesForDuration(s->defaultPeriod, s->mixFormat.rate);
        return S_OK;
    }
    HRESULT InitializeSharedAudioStream(DWORD flags, UINT32 periodFrames, const WAVEFORMATEX* format,
                                        const GUID*) override {
        HRESULT hr = initializeLowLatency(flags, periodFrames, format);
        logSimCall("InitializeSharedAudioStream endpoint=" + endpoint->id + " flags=" + flagsText(flags) +
                   " period=" + std::to_string(periodFrames) + " format=" + formatText(format) +
                   " hr=" + hresultText(hr) + (core ? " buffer=" + std::to_string(core->setup.bufferFrames) : ""));
        return hr;
    }

private:
    // Common gate of the control calls. A configured failure comes first; after it, a client
    // created before the endpoint's incarnation changed is told that its device is gone, and the
    // caller needs a new client.
    HRESULT check(const char* call) {
        if (HRESULT hr = endpoint->faults().check(call, endpoint->id); FAILED(hr)) return hr;
        if (endpoint->incarnation() != incarnation) return AUDCLNT_E_DEVICE_INVALIDATED;
        return S_OK;
    }

    static std::string formatText(const WAVEFORMATEX* w) {
        FormatSpec f;
        // The log wrappers come here after refused calls too, with whatever format the caller
        // passed.
        if (!formatFromWave(w, f)) return "invalid";
        return "\"" + describeFormat(f) + "\"";
    }

    // Exclusive streams get no conversion, so the format has to equal a listed one; an empty list
    // refuses exclusive mode altogether.
    static bool acceptsExclusive(const EndpointSpec& s, const FormatSpec& f) {
        for (const auto& x : s.exclusiveFormats)
            if (x.sameSamples(f)) return true;
        return false;
    }

    // Shared-mode buffer: the requested duration (at least one period) plus one
    // period and a fifth for the engine's own margin.
    static uint32_t sharedBufferFrames(uint32_t requested, uint32_t period) {
        // With a period of 480, a request of 0 gives 480 + 480 + 96 = 1056 frames and a request of
        // 960 gives 960 + 480 + 96 = 1536.
        return std::max(requested, period) + period + period / 5;
    }

    // The order of the tests decides which error a call with several mistakes gets. The core is
    // created only after the last of them, so a refused client can be initialized again with other
    // arguments.
    HRESULT initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME periodicity,
                       const WAVEFORMATEX* format) {
        if (HRESULT hr = check("IAudioClient::Initialize"); FAILED(hr)) return hr;
        if (core) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!format) return E_POINTER;
        if (mode != AUDCLNT_SHAREMODE_SHARED && mode != AUDCLNT_SHAREMODE_EXCLUSIVE) return E_INVALIDARG;
        FormatSpec f;
        if (!formatFromWave(format, f) || !streamableFormat(f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        auto s = endpoint->description();
        bool loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
        // Loopback records what a render endpoint plays through the shared engine, so capture
        // endpoints and exclusive mode are both refused.
        if (loopback && (endpoint->flow != eRender || mode == AUDCLNT_SHAREMODE_EXCLUSIVE))
            return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        if (duration < 0 || periodicity < 0) return E_INVALIDARG;
        StreamSetup setup;
        setup.capture = endpoint->flow == eCapture || loopback;
        setup.loopback = loopback;
        setup.eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        setup.format = f;
        setup.flags = flags;
        if (mode == AUDCLNT_SHAREMODE_SHARED) {
            // With AUTOCONVERTPCM any streamable format passes, and the frame counts below are in
            // the client's rate: a 10 ms period is 441 frames for a 44100 Hz client even if the
            // mix runs at 48000.
            if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && !f.sameSamples(s->mixFormat))
                return AUDCLNT_E_UNSUPPORTED_FORMAT;
            if (endpointHeldExclusively(endpoint->id)) return AUDCLNT_E_DEVICE_IN_USE;
            setup.periodFrames = std::max(1u, framesForDuration(s->defaultPeriod, f.rate));
            setup.bufferFrames = sharedBufferFrames(framesForDuration(duration, f.rate), setup.periodFrames);
        } else {
            if (!acceptsExclusive(*s, f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
            // Filled in before the comparison below, so an event-driven caller that passes 0 for
            // both is refused: the duration has become the default period and the periodicity is
            // still 0.
            if (duration == 0) duration = s->defaultPeriod;
            if (setup.eventDriven && periodicity != duration) return AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
            // A periodicity of 0 leaves the choice to the device; only polled streams get this far
            // with it.
            if (periodicity != 0 && periodicity < s->minimumPeriod) return AUDCLNT_E_INVALID_DEVICE_PERIOD;
            uint32_t frames = std::max(1u, framesForDuration(duration, f.rate));
            // An alignment of 0 counts as 1, which accepts every size and keeps the remainder
            // below from dividing by zero.
            uint32_t align = std::max(1u, s->exclusiveAlignBytes);
            // The buffer's size in bytes must be a multiple of the alignment. With 4-byte frames
            // and 128 bytes, 441 frames make 1764 bytes and are refused, and the search stops at
            // 448 frames, 1792 bytes. It always ends, at the latest on a frame count that is
            // itself a multiple of the alignment.
            if ((static_cast<uint64_t>(frames) * f.blockAlign()) % align != 0) {
                uint32_t aligned = frames;
                while ((static_cast<uint64_t>(aligned) * f.blockAlign()) % align != 0) ++aligned;
                alignedFrames = aligned;
                return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
            }
            // Taken after all other tests, so a call refused for its arguments never occupies the
            // endpoint. The hold belongs to the client, not to the core.
            hold = std::make_unique<ExclusiveHold>();
            if (!hold->acquire(endpoint->id)) {
                hold.reset();
                return AUDCLNT_E_DEVICE_IN_USE;
            }
            setup.exclusive = true;
            // An exclusive buffer is one period long; the periodicity has only been validated and
            // does not shorten it.
            setup.periodFrames = frames;
            setup.bufferFrames = frames;
        }
        makeCore(setup);
        return S_OK;
    }

    HRESULT initializeLowLatency(DWORD flags, UINT32 periodFrames, const WAVEFORMATEX* format) {
        if (HRESULT hr = check("IAudioClient3::InitializeSharedAudioStream"); FAILED(hr)) return hr;
        if (core) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!format) return E_POINTER;
        auto s = endpoint->description();
        FormatSpec f;
        if (!formatFromWave(format, f) || !f.sameSamples(s->mixFormat)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        uint32_t def = framesForDuration(s->defaultPeriod, s->mixFormat.rate);
        // Periods must lie in the range and on the fundamental's grid: with 128 to 480 in steps of
        // 32, 160 passes and 150 does not. A fundamental of 0 refuses every period instead of
        // dividing by it.
        bool valid = s->lowLatency.supported
                         ? periodFrames >= s->lowLatency.minimum && periodFrames <= s->lowLatency.maximum &&
                               s->lowLatency.fundamental && periodFrames % s->lowLatency.fundamental == 0
                         : periodFrames == def;
        if (!valid) return E_INVALIDARG;
        if (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        if (endpointHeldExclusively(endpoint->id)) return AUDCLNT_E_DEVICE_IN_USE;
        StreamSetup setup;
        setup.capture = endpoint->flow == eCapture;
        setup.eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        // Asking for the default period through this call yields an ordinary shared stream.
        setup.lowLatency = periodFrames != def;
        setup.format = f;
        setup.flags = flags;
        // With a default period of 480, a period of 128 gets max(512, 1056) = 1056 frames, and the
        // default period itself gets max(1920, 1056) = 1920.
        setup.periodFrames = periodFrames;
        // The engine keeps the buffer of a shared endpoint however short its
        // period: a low-latency stream gets more periods of slack, not less room.
        setup.bufferFrames = std::max(4 * periodFrames, sharedBufferFrames(0, def));
        makeCore(setup);
        return S_OK;
    }

    // The core is given the mix format and the engine's default period beside the setup, because
    // the stream's own may differ, as with a converted 44100 Hz stream on a 48000 Hz mix.
    void makeCore(const StreamSetup& setup) {
        auto s = endpoint->description();
        core = std::make_shared<StreamCore>(endpoint, incarnation, setup, s->mixFormat,
                                            framesForDuration(s->defaultPeriod, s->mixFormat.rate), s->glitch.serial);
    }

    std::shared_ptr<SimEndpoint> endpoint;
    const uint64_t incarnation;
    // Null until an initialization succeeds, then never replaced; shared with the services and the
    // endpoint.
    std::shared_ptr<StreamCore> core;
    // Set only for an exclusive stream.
    std::unique_ptr<ExclusiveHold> hold;
    // Frame count offered after an unaligned exclusive request, 0 if there was none; ignored once
    // a core exists.
    uint32_t alignedFrames = 0;
    bool eventSet = false;
};

}  // namespace

// Accepts just the two client interfaces, not IUnknown, and leaves the output untouched when it
// refuses.
HRESULT createSimAudioClient(const std::shared_ptr<SimEndpoint>& endpoint, REFIID iid, void** out) {
    if (!(iid == IID_IAudioClient || iid == IID_IAudioClient3)) return E_NOINTERFACE;
    auto* client = new SimAudioClient(endpoint);
    *out = static_cast<IAudioClient3*>(client);
    return S_OK;
}
