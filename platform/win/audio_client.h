/*
 * Declares the COM interfaces a caller uses to open a stream on an endpoint, move frames through
 * it and read its errors; nothing is implemented here. A stream starts from IAudioClient: it is
 * initialized once, by Initialize or by IAudioClient3's InitializeSharedAudioStream, then
 * GetService hands out the capture or render service and Start sets it running. On either service
 * a GetBuffer is closed by a ReleaseBuffer before the next one. The order of the virtual methods
 * fixes their vtable slots, so callers and implementers must be built with the same order.
 */
#pragma once
// Audio streams on an endpoint: the audio client (shared and exclusive
// streams, the low-latency shared stream of IAudioClient3) and its capture and
// render services. Result codes are Windows' own, because callers print them.
#include "platform/win/com.h"
#include "platform/win/handles.h"
#include "platform/win/wave_format.h"

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

// Each flag is its own bit, so they combine with | into the streamFlags of either initializing
// call.
constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hresultOf(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hresultOf(0x88890002u);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hresultOf(0x88890003u);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hresultOf(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hresultOf(0x88890005u);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hresultOf(0x88890006u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hresultOf(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hresultOf(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hresultOf(0x88890009u);
constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = hresultOf(0x8889000Au);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = hresultOf(0x88890011u);
constexpr HRESULT AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL = hresultOf(0x88890013u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = hresultOf(0x88890014u);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED = hresultOf(0x88890019u);
constexpr HRESULT AUDCLNT_E_INVALID_DEVICE_PERIOD = hresultOf(0x88890020u);
// The leading digit is 0 where the codes above have 8, so this is a success code: a test for
// failure alone lets it through, and a capture loop has to compare for it.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hresultOf(0x08890001u);

struct IAudioClient : IUnknown {
    // Both times are in 100 ns units, so 10 ms is 100000.
    virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                               REFERENCE_TIME periodicity, const WAVEFORMATEX* format, const GUID* sessionGuid) = 0;
    virtual HRESULT GetBufferSize(UINT32* frames) = 0;
    virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;
    // For a render stream, buffer size minus padding is the room left to write: 1056 frames with
    // 480 queued leave 576.
    virtual HRESULT GetCurrentPadding(UINT32* frames) = 0;
    // Shared mode: S_OK, or S_FALSE with the closest format (CoTaskMemAlloc'd).
    // Exclusive mode: S_OK or AUDCLNT_E_UNSUPPORTED_FORMAT.
    virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                      WAVEFORMATEX** closest) = 0;
    virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
    virtual HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT SetEventHandle(HANDLE event) = 0;
    virtual HRESULT GetService(REFIID iid, void** out) = 0;

protected:
    // Protected and not virtual, so deleting through the interface does not compile; an object is
    // given up by Release.
    ~IAudioClient() = default;
};

struct IAudioClient3 : IAudioClient {
    // Engine periods in frames of the given format.
    virtual HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* defaultPeriod,
                                              UINT32* fundamentalPeriod, UINT32* minPeriod, UINT32* maxPeriod) = 0;
    virtual HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* currentPeriod) = 0;
    // The period counts frames, not time: 480 frames at 48000 Hz last 10 ms. It must be one that
    // GetSharedModeEnginePeriod allows for the same format.
    virtual HRESULT InitializeSharedAudioStream(DWORD streamFlags, UINT32 periodInFrames,
                                                const WAVEFORMATEX* format, const GUID* sessionGuid) = 0;

protected:
    ~IAudioClient3() = default;
};

struct IAudioCaptureClient : IUnknown {
    virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                              UINT64* qpcPosition) = 0;
    // Takes the whole packet's frame count, or 0 to leave the packet for the next GetBuffer.
    virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
    virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;

protected:
    ~IAudioCaptureClient() = default;
};

struct IAudioRenderClient : IUnknown {
    virtual HRESULT GetBuffer(UINT32 frames, BYTE** data) = 0;
    virtual HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) = 0;

protected:
    ~IAudioRenderClient() = default;
};

extern const IID IID_IAudioClient;
extern const IID IID_IAudioClient3;
extern const IID IID_IAudioCaptureClient;
extern const IID IID_IAudioRenderClient;
