/*
 * Builds a second shared client beside the one in use and swaps it in only after activation,
 * initialization and the buffer query have all succeeded, so each early return leaves the caller's
 * client and frame count untouched.
 */
#include "engine/devices/pass_sized_client.h"

#include <utility>

namespace {

bool refused(PassSizedRefusal& refusal, const char* step, HRESULT hr) {
    refusal.step = step;
    refusal.result = hr;
    return false;
}

}  // namespace

bool initSharedClient(IMMDevice* device, ComRef<IAudioClient>& client, DWORD flags, const WAVEFORMATEX* format,
                      uint32_t frames, uint32_t& bufferFrames, PassSizedRefusal& refusal) {
    ComRef<IAudioClient> larger;
    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, larger.putVoid());
    // An activation that succeeds but hands back null is recorded as E_POINTER, so the refusal
    // still carries a failure code.
    if (FAILED(hr) || !larger) return refused(refusal, "pass-sized Activate", FAILED(hr) ? hr : E_POINTER);
    // Rounded up: a duration a tick short would give a buffer a frame short.
    const REFERENCE_TIME duration = (REFERENCE_TIME(frames) * 10000000 + 47999) / 48000;
    hr = larger->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0, format, nullptr);
    if (FAILED(hr)) return refused(refusal, "pass-sized Initialize", hr);
    UINT32 largerFrames = 0;
    hr = larger->GetBufferSize(&largerFrames);
    if (FAILED(hr) || largerFrames == 0) return refused(refusal, "GetBufferSize", FAILED(hr) ? hr : E_UNEXPECTED);
    client = std::move(larger);
    bufferFrames = largerFrames;
    return true;
}
