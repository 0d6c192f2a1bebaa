/*
 * Asks the endpoint's audio client for its mix format inside a COM scope of its own, and reduces
 * the answer to a standard rate or 48000.
 */
#include "engine/devices/source_mix_rate.h"

#include <algorithm>
#include <cstdio>

#include "engine/devices/com_ref.h"
#include "engine/devices/endpoint_by_id.h"
#include "platform/win/audio_client.h"
#include "platform/win/mmdevice.h"
#include "platform/win/text.h"
#include "engine/base/console_line.h"

namespace {

constexpr DWORD kStandardRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

// Returns 0 for any failure, which the caller turns into the default.
DWORD endpointMixRate(const std::string& deviceId) {
    const ComRef<IMMDevice> device = openEndpointById(deviceId);
    if (!device) return 0;
    ComRef<IAudioClient> client;
    if (FAILED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid())) || !client) return 0;
    WAVEFORMATEX* format = nullptr;
    if (FAILED(client->GetMixFormat(&format)) || !format) return 0;
    const DWORD rate = format->nSamplesPerSec;
    // GetMixFormat allocates the format with the COM allocator, so it is freed here once the rate
    // is copied out.
    CoTaskMemFree(format);
    return rate;
}

}  // namespace

double sourceMixRate(const std::string& deviceId) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const DWORD rate = endpointMixRate(deviceId);
    // Only a successful initialisation is balanced; if the thread already runs in another COM mode
    // the call fails and must not be undone. The references inside endpointMixRate are gone by
    // now.
    if (SUCCEEDED(init)) CoUninitialize();
    if (rate == 0) return 48000.0;
    if (std::find(std::begin(kStandardRates), std::end(kStandardRates), rate) != std::end(kStandardRates))
        return double(rate);
    // The id is the one a client selected.
    printOutLine("[AudioEngine] WARN: device '" + echoed(deviceId) + "' reported non-standard mix rate " +
                 std::to_string(rate) + " Hz; using 48000 Hz (passthrough)");
    return 48000.0;
}
