/*
 * Finds active audio endpoints by friendly name and reads, names and compares the formats they
 * store. Both list functions go through listEndpoints, which copies ids and names out as plain
 * strings, so no COM object outlives the call. The stored format is a raw property blob that is
 * checked for size, copied into a zeroed structure and reduced to a StoredFormat, which the
 * describing and comparing functions take. The enumerator and endpoints passed in stay the
 * caller's to release.
 */
#include "driver_setup/bus_endpoints.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver_setup/com_release.h"
#include "driver_setup/driver_setup.h"
#include "driver_setup/setup_text.h"
#include "platform/win/property_store.h"
#include "platform/win/propvariant.h"

namespace {

HRESULT listEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow, const char* nameStem,
                      std::vector<EndpointEntry>& out) {
    // Cleared first, so a failed listing leaves an empty list and not the entries of an earlier
    // poll.
    out.clear();
    IMMDeviceCollection* collection = nullptr;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection);
    if (FAILED(hr)) return hr;
    if (!collection) return E_FAIL;
    // Starts at 0 so that a count that cannot be read gives an empty list with S_OK.
    UINT count = 0;
    collection->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* endpoint = nullptr;
        // One endpoint that cannot be opened is passed over; it does not fail the listing.
        if (FAILED(collection->Item(i, &endpoint)) || !endpoint) continue;
        LPWSTR id = nullptr;
        if (SUCCEEDED(endpoint->GetId(&id)) && id) {
            std::string name = readFriendlyName(endpoint);
            if (containsIgnoringCase(name, nameStem)) out.push_back({WideString(id), name});
            // GetId allocates the string for the caller. The entry above holds its own copy, so
            // the id is freed whether or not the name matched.
            CoTaskMemFree(id);
        }
        releaseCom(endpoint);
    }
    releaseCom(collection);
    return S_OK;
}

}  // namespace

HRESULT listBusCaptureEndpoints(IMMDeviceEnumerator* enumerator, std::vector<EndpointEntry>& out) {
    return listEndpoints(enumerator, eCapture, kBusNameStem, out);
}

HRESULT listVocariRenderEndpoints(IMMDeviceEnumerator* enumerator, std::vector<EndpointEntry>& out) {
    return listEndpoints(enumerator, eRender, "Vocari", out);
}

std::string readFriendlyName(IMMDevice* endpoint) {
    IPropertyStore* store = nullptr;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || !store) return "";
    PROPVARIANT value;
    // PropVariantClear runs even when GetValue fails, so the value must be initialised before it.
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
        name = narrow(value.pwszVal);
    PropVariantClear(&value);
    releaseCom(store);
    return name;
}

StoredFormat readStoredDeviceFormat(IMMDevice* endpoint) {
    StoredFormat format;
    IPropertyStore* store = nullptr;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || !store) return format;
    PROPVARIANT value;
    PropVariantInit(&value);
    // A blob shorter than a WAVEFORMATEX (18 bytes) cannot hold the rate and bits and leaves the
    // format as not stored.
    if (SUCCEEDED(store->GetValue(PKEY_AudioEngine_DeviceFormat, &value)) && value.vt == VT_BLOB &&
        value.blob.pBlobData && value.blob.cbSize >= sizeof(WAVEFORMATEX)) {
        WAVEFORMATEXTENSIBLE w{};
        // The copy is capped at the 40 bytes of the extensible structure. An 18-byte blob fills
        // just the Format part and the rest of w stays zero.
        std::memcpy(&w, value.blob.pBlobData, std::min<size_t>(value.blob.cbSize, sizeof w));
        format.formatStored = true;
        format.rate = w.Format.nSamplesPerSec;
        format.channels = w.Format.nChannels;
        format.bits = w.Format.wBitsPerSample;
        // The sample type is the tag itself in the basic forms and lies in SubFormat in the
        // extensible one. That field counts only when cbSize announces the 22 extra bytes (40 -
        // 18) and the blob really holds them; otherwise subtype stays empty and is described as
        // "?".
        if (w.Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) format.subtype = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        else if (w.Format.wFormatTag == WAVE_FORMAT_PCM) format.subtype = KSDATAFORMAT_SUBTYPE_PCM;
        else if (w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && w.Format.cbSize >= 22 &&
                 value.blob.cbSize >= sizeof(WAVEFORMATEXTENSIBLE))
            format.subtype = w.SubFormat;
    }
    PropVariantClear(&value);
    releaseCom(store);
    return format;
}

std::string describeFormat(const StoredFormat& f) {
    if (!f.formatStored) return "none stored";
    const char* type = !f.subtype                                       ? "?"
                       : *f.subtype == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT ? "float"
                       : *f.subtype == KSDATAFORMAT_SUBTYPE_PCM        ? "PCM"
                                                                       : "other";
    char text[96];
    std::snprintf(text, sizeof text, "%lu Hz / %uch / %u-bit %s", (unsigned long)f.rate, unsigned(f.channels),
                  unsigned(f.bits), type);
    return text;
}

std::string waveFormatTypeText(const WAVEFORMATEX* format) {
    if (!format) return "?";
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // SubFormat lies beyond the basic 18-byte header, so cbSize must promise the extra 22
        // bytes before the cast pointer is read there.
        if (format->cbSize < 22) return "?";
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) return "IEEE_FLOAT";
        // Compares just the first field of the GUID, which holds the wave format tag; 1 is
        // WAVE_FORMAT_PCM.
        return ext->SubFormat.Data1 == 1 ? "PCM" : "other";
    }
    if (format->wFormatTag == WAVE_FORMAT_PCM) return "PCM(basic)";
    if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return "IEEE_FLOAT(basic)";
    return "?";
}

bool isTargetFormat(const StoredFormat& f) {
    return f.formatStored && f.rate == kTargetRate && f.channels == 2 && f.bits == 32;
}

WAVEFORMATEXTENSIBLE targetBusFormat() {
    WAVEFORMATEXTENSIBLE w{};
    // In field order: tag, channels, rate, bytes per second, bytes per frame, bits, extra size. A
    // frame is 2 channels of 4 bytes, so 8 bytes, and a second is 48000 * 8 = 384000 bytes.
    // Changing channels or bits means changing these together.
    w.Format = {WAVE_FORMAT_EXTENSIBLE, 2, kTargetRate, kTargetRate * 8, 8, 32, 22};
    w.Samples.wValidBitsPerSample = 32;
    w.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return w;
}
