/*
 * Gives a test its own simulated audio machine and the tools to drive it through the COM audio
 * interfaces. Setup points the simulator at a temporary folder through VOCARI_SIM_ROOT, then joins
 * COM and creates the enumerator that the later device lookups and client activations go through.
 * Interface pointers travel in owning holders that release them at scope end, and captured packets
 * are copied out so tests can inspect them after the stream has moved on.
 */
#pragma once
// A private simulated machine per test (its own sim root), COM joined for the
// test's thread, and the small helpers the endpoint and stream tests share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include "platform/sim/sim_machine.h"
#include "platform/win/audio_client.h"
#include "platform/win/mmdevice.h"
#include "tests/support/temp_dir.h"

// An owned interface pointer, released at scope end.
template <typename T>
class Ref {
public:
    Ref() = default;
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Releases the held pointer first, so a holder can be filled again without leaking; the
    // callee's reference is taken over with no extra AddRef.
    T** put() {
        reset();
        return &p;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    T* operator->() const { return p; }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }

private:
    T* p = nullptr;
};

inline const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
inline const std::string kHeadsetMic = "{0.0.1.00000000}.{c41e9b07-2d8a-4f63-b5c9-6e0a1f7d2b85}";
inline const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
inline const std::string kHeadphones = "{0.0.0.00000000}.{e6a09d42-7b1f-4c38-8d5e-0f2a9c4b6e73}";

class SimFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   enumerator.putVoid()),
                  S_OK);
    }
    void TearDown() override {
        // Must come before CoUninitialize: the member's own destructor runs only after TearDown,
        // when COM has already been left.
        enumerator.reset();
        CoUninitialize();
        SimMachine::forgetCurrent();
        unsetenv("VOCARI_SIM_ROOT");
    }

    // The endpoint by id (UTF-8).
    void device(const std::string& id, Ref<IMMDevice>& out) {
        WideString wide(id.begin(), id.end());
        // A failed ASSERT returns from this helper only, so the caller runs on and may hold an
        // empty pointer.
        ASSERT_EQ(enumerator->GetDevice(wide.c_str(), out.put()), S_OK) << id;
    }
    void activate(const std::string& id, Ref<IAudioClient3>& client) {
        Ref<IMMDevice> dev;
        device(id, dev);
        ASSERT_EQ(dev->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, client.putVoid()), S_OK);
    }

    TempDir root;
    Ref<IMMDeviceEnumerator> enumerator;
};

// The 48 kHz float stereo format the engine's shared streams ask for.
inline WAVEFORMATEXTENSIBLE float48kStereo() {
    WAVEFORMATEXTENSIBLE w{};
    // Block align is 2 channels * 4 bytes = 8, and bytes per second 48000 * 8 = 384000; 22 is the
    // size of the extensible part after the basic header.
    w.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, 22};
    w.Samples.wValidBitsPerSample = 32;
    w.dwChannelMask = 3;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return w;
}
inline WAVEFORMATEXTENSIBLE int16_48kStereo() {
    WAVEFORMATEXTENSIBLE w = float48kStereo();
    // 2 channels * 2 bytes = 4 per frame, and 48000 * 4 = 192000.
    w.Format.nAvgBytesPerSec = 192000;
    w.Format.nBlockAlign = 4;
    w.Format.wBitsPerSample = 16;
    w.Samples.wValidBitsPerSample = 16;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return w;
}

struct TakenPacket {
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0;
    UINT64 qpc = 0;
    std::vector<float> samples;
};

// Takes every packet that is ready (float32 streams), appending to out.
inline HRESULT takePackets(IAudioCaptureClient* capture, int channels, std::vector<TakenPacket>& out) {
    for (;;) {
        UINT32 next = 0;
        HRESULT hr = capture->GetNextPacketSize(&next);
        // An empty queue ends the loop with the success code; on failure, packets taken earlier
        // stay in out.
        if (FAILED(hr) || next == 0) return hr;
        BYTE* data = nullptr;
        TakenPacket p;
        hr = capture->GetBuffer(&data, &p.frames, &p.flags, &p.position, &p.qpc);
        if (FAILED(hr)) return hr;
        p.samples.resize(size_t(p.frames) * channels);
        // Copied before ReleaseBuffer, after which data is no longer valid; 480 stereo frames make
        // 960 floats, 3840 bytes.
        std::memcpy(p.samples.data(), data, p.samples.size() * sizeof(float));
        hr = capture->ReleaseBuffer(p.frames);
        if (FAILED(hr)) return hr;
        out.push_back(std::move(p));
    }
}
