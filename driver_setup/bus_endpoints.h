#pragma once
// The bus endpoints (the capture endpoints Windows makes for the virtual
// driver's buses) and what each stores as its device format.
#include <optional>
#include <string>
#include <vector>

#include "platform/win/mmdevice.h"
#include "platform/win/wave_format.h"

struct EndpointEntry {
    WideString id;
    std::string name;
};

struct StoredFormat {
    bool formatStored = false;
    DWORD rate = 0;
    WORD bits = 0;
    WORD channels = 0;
    std::optional<GUID> subtype;
};

// Active capture endpoints whose name contains the bus stem, in Windows' order.
HRESULT listBusCaptureEndpoints(IMMDeviceEnumerator* enumerator, std::vector<EndpointEntry>& out);
// Active render endpoints whose name contains "Vocari" (ignoring case).
HRESULT listVocariRenderEndpoints(IMMDeviceEnumerator* enumerator, std::vector<EndpointEntry>& out);
std::string readFriendlyName(IMMDevice* endpoint);
StoredFormat readStoredDeviceFormat(IMMDevice* endpoint);
// "48000 Hz / 2ch / 32-bit float", or "none stored".
std::string describeFormat(const StoredFormat& format);
// What the stack reports a format as: "IEEE_FLOAT", "PCM", "PCM(basic)"...
std::string waveFormatTypeText(const WAVEFORMATEX* format);
// 48000 Hz, 2 channels, 32 bits (the sample type is not compared).
bool isTargetFormat(const StoredFormat& format);
// Logs whether a stereo format of that rate, bits and sample type is
// accepted in shared and in exclusive mode (one line).
void probeFormatSupport(IMMDevice* endpoint, DWORD rate, WORD bits, bool isFloat);
// The format every bus should run at: 48000 Hz, stereo, 32-bit float.
WAVEFORMATEXTENSIBLE targetBusFormat();
