#pragma once
// Replaces a shared client whose buffer cannot hold what the mix pass needs
// by a new client of the same endpoint asking for that buffer. When the
// endpoint refuses the new client the old one stays in use, and the refusal
// is kept for the open's log. Device thread only.
#include <cstdint>

#include "engine/devices/com_ref.h"
#include "platform/win/audio_client.h"
#include "platform/win/mmdevice.h"

// Where the new client was refused: "pass-sized Activate", "pass-sized
// Initialize" or "GetBufferSize" (null while nothing was refused), with the
// call's result (E_UNEXPECTED for a buffer of 0 frames).
struct PassSizedRefusal {
    const char* step = nullptr;
    HRESULT result = S_OK;
};

// Asks for a shared client with `flags` and `format` whose buffer holds
// `frames`. On success `client` and `bufferFrames` are the new client's and
// the old client is released; on refusal both are left as they were.
bool initSharedClient(IMMDevice* device, ComRef<IAudioClient>& client, DWORD flags, const WAVEFORMATEX* format,
                      uint32_t frames, uint32_t& bufferFrames, PassSizedRefusal& refusal);
