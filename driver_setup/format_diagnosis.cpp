// --diagnose-format [--render]: what each bus endpoint (or each of the
// driver's render endpoints) stores, what the audio engine mixes at, and
// which formats the stack accepts in shared and exclusive mode. Writes nothing.
#include "driver_setup/bus_endpoints.h"
#include "driver_setup/com_release.h"
#include "driver_setup/driver_setup.h"
#include "driver_setup/elevation.h"
#include "driver_setup/setup_log.h"
#include "platform/win/audio_client.h"
#include "platform/win/policy_config.h"

namespace {

// S_FALSE is a refusal that comes with a nearest match, so it reads differently from a plain
// refusal. Any other code, failures included, falls through to "NO".
const char* supportText(HRESULT hr) { return hr == S_OK ? "yes" : hr == S_FALSE ? "no(closest)" : "NO"; }

void logFormatLine(const char* label, const WAVEFORMATEX* format) {
    logMessage("  %s: %lu Hz / %uch / %u-bit / %s", label, (unsigned long)format->nSamplesPerSec,
               unsigned(format->nChannels), unsigned(format->wBitsPerSample), waveFormatTypeText(format).c_str());
}

// The call allocates the format and leaves it to the caller to free. CoTaskMemFree accepts null,
// so a failed query takes the same way out and simply logs no line.
void logPolicyFormat(IPolicyConfig* policy, const WideString& id, BOOL useDefault) {
    WAVEFORMATEX* format = nullptr;
    if (SUCCEEDED(policy->GetDeviceFormat(id.c_str(), useDefault, &format)) && format)
        logFormatLine(useDefault ? "policy default=TRUE " : "policy default=FALSE", format);
    CoTaskMemFree(format);
}

// Gives up silently when the client cannot be activated; probeFormatSupport activates its own
// client on the same endpoint and logs that failure.
void logMixFormat(IMMDevice* endpoint) {
    IAudioClient* client = nullptr;
    if (FAILED(endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client))) || !client)
        return;
    WAVEFORMATEX* mix = nullptr;
    if (SUCCEEDED(client->GetMixFormat(&mix)) && mix) logFormatLine("engine mix format", mix);
    CoTaskMemFree(mix);
    releaseCom(client);
}

// Only the result code is kept. Shared mode needs somewhere to put a closest match, which is freed
// here unread; exclusive mode never offers one, so it gets null.
HRESULT askSupport(IAudioClient* client, AUDCLNT_SHAREMODE mode, const WAVEFORMATEXTENSIBLE& format) {
    WAVEFORMATEX* closest = nullptr;
    HRESULT hr = client->IsFormatSupported(mode, &format.Format, mode == AUDCLNT_SHAREMODE_SHARED ? &closest : nullptr);
    CoTaskMemFree(closest);
    return hr;
}

}  // namespace

void probeFormatSupport(IMMDevice* endpoint, DWORD rate, WORD bits, bool isFloat) {
    const char* type = isFloat ? "float" : "pcm";
    IAudioClient* client = nullptr;
    if (FAILED(endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client))) || !client) {
        logMessage("  IsFormatSupported %lu/%u/%s: (could not activate IAudioClient)", (unsigned long)rate, unsigned(bits),
                   type);
        return;
    }
    WAVEFORMATEXTENSIBLE w{};
    // Two channels of bits / 8 bytes each make bits / 4 bytes per frame: 32 bits give 8, 24 give 6
    // and 16 give 4. At 48000 Hz and 32 bits the byte rate below is 48000 * 8 = 384000.
    WORD blockAlign = WORD(bits / 4);
    // The last value, 22, is the number of bytes that WAVEFORMATEXTENSIBLE adds after its
    // WAVEFORMATEX part; the extensible tag requires it.
    w.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * blockAlign, blockAlign, bits, 22};
    // All container bits are valid, so the 24-bit probe asks about packed 3-byte samples, not 24
    // bits inside a 32-bit container.
    w.Samples.wValidBitsPerSample = bits;
    w.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    // The tag and the bit count are the same for 32-bit float and 32-bit integer, so only this
    // field tells those two probes apart.
    w.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    HRESULT shared = askSupport(client, AUDCLNT_SHAREMODE_SHARED, w);
    HRESULT exclusive = askSupport(client, AUDCLNT_SHAREMODE_EXCLUSIVE, w);
    releaseCom(client);
    // The raw codes follow the words because "NO" stands for every other result, an unsupported
    // format as well as an endpoint that is in use or gone.
    logMessage("  %lu/%u/%-5s  shared=%-11s exclusive=%-11s (0x%08lX / 0x%08lX)", (unsigned long)rate, unsigned(bits), type,
               supportText(shared), supportText(exclusive), (unsigned long)uint32_t(shared),
               (unsigned long)uint32_t(exclusive));
}

// COM must already be set up on this thread. Only a missing enumerator makes the run fail; having
// no endpoints, or one that cannot be opened, still returns ERROR_SUCCESS.
int DriverSetup::diagnoseFormat(bool render) {
    logMessage("elevated: %s", isElevated() ? "yes" : "no");
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))) ||
        !enumerator) {
        logMessage("FAILED to create the device enumerator");
        return ERROR_NOT_SUPPORTED;
    }
    IPolicyConfig* policy = nullptr;
    // This interface is optional here: without it the report leaves out the two policy lines per
    // endpoint and goes on with the rest.
    HRESULT policyHr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig,
                                        reinterpret_cast<void**>(&policy));
    logMessage("IPolicyConfig CoCreateInstance: hr=0x%08lX %s", (unsigned long)uint32_t(policyHr),
               SUCCEEDED(policyHr) && policy ? "(interface available)" : "(NOT available)");

    std::vector<EndpointEntry> endpoints;
    if (render) {
        listVocariRenderEndpoints(enumerator, endpoints);
        logMessage("%zu \"Vocari\" RENDER endpoint(s)", endpoints.size());
    } else {
        listBusCaptureEndpoints(enumerator, endpoints);
        logMessage("%zu \"%s\" capture endpoint(s)", endpoints.size(), kBusNameStem);
    }

    // Each opened endpoint is asked about all of these, twice each, once per sharing mode. A new
    // row needs no other change as long as it is stereo, since probeFormatSupport fixes the
    // channel count.
    static const struct { DWORD rate; WORD bits; bool isFloat; } kProbes[] = {
        {48000, 32, true}, {48000, 32, false}, {48000, 24, false}, {48000, 16, false}, {44100, 32, true},
        {44100, 32, false}, {44100, 24, false}, {44100, 16, false}, {96000, 32, true},
    };
    for (const EndpointEntry& entry : endpoints) {
        logMessage("-- %s", entry.name.c_str());
        IMMDevice* endpoint = nullptr;
        // One endpoint that cannot be opened, for example because it went away after the listing,
        // must not end the report for the others.
        if (FAILED(enumerator->GetDevice(entry.id.c_str(), &endpoint)) || !endpoint) {
            logMessage("  (could not open)");
            continue;
        }
        logMessage("  stored DeviceFormat: %s", describeFormat(readStoredDeviceFormat(endpoint)).c_str());
        logMixFormat(endpoint);
        if (policy) {
            logPolicyFormat(policy, entry.id, TRUE);
            logPolicyFormat(policy, entry.id, FALSE);
        }
        for (const auto& probe : kProbes) probeFormatSupport(endpoint, probe.rate, probe.bits, probe.isFloat);
        releaseCom(endpoint);
    }
    releaseCom(policy);
    releaseCom(enumerator);
    return ERROR_SUCCESS;
}
