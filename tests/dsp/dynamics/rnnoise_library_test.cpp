// RNNoise as the project builds it: states that never share memory (so
// threads may each run one at once), input that cannot poison the model, and
// the interface's refusals.
#include <gtest/gtest.h>
#include <rnnoise.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "tests/dsp/dynamics/voice_signals.h"

namespace rnnoise_library_test {

using namespace dynamics_test;

namespace {

constexpr int kFrame = 480;

// Runs `frames` frames of noisy syllables (16-bit scale) through a fresh
// state; `edit` may change each input frame first.
template <class Edit>
std::vector<float> denoise(int frames, Edit edit) {
    const std::vector<float> voice = voicedSyllables(frames * kFrame, 0.5f);
    const std::vector<float> noise = whiteNoise(frames * kFrame, 0.05f, 9);
    DenoiseState* st = rnnoise_create(nullptr);
    EXPECT_NE(st, nullptr);
    std::vector<float> out(size_t(frames) * kFrame);
    float in[kFrame];
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < kFrame; ++i) in[i] = (voice[size_t(f * kFrame + i)] + noise[size_t(f * kFrame + i)]) * 32768.0f;
        edit(f, in);
        rnnoise_process_frame(st, out.data() + size_t(f) * kFrame, in);
    }
    rnnoise_destroy(st);
    return out;
}

std::vector<float> denoise(int frames) {
    return denoise(frames, [](int, float*) {});
}

}  // namespace

TEST(RnnoiseLibrary, StatesOnSeparateThreadsMatchOneRunAlone) {
    const std::vector<float> alone = denoise(200);
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r] { r = denoise(200); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_EQ(std::memcmp(r.data(), alone.data(), alone.size() * sizeof(float)), 0);
}

TEST(RnnoiseLibrary, BadInputIsReadAsSilenceOrClampedAndNeverPoisonsTheState) {
    const std::vector<float> zeroed = denoise(150, [](int f, float* in) {
        if (f == 40) in[7] = in[8] = 0.0f;
        if (f == 60) in[0] = 32768.0f, in[1] = -32768.0f;
    });
    const std::vector<float> bad = denoise(150, [](int f, float* in) {
        if (f == 40) in[7] = std::numeric_limits<float>::quiet_NaN(), in[8] = std::numeric_limits<float>::infinity();
        if (f == 60) in[0] = 1e9f, in[1] = -1e9f;
    });
    ASSERT_EQ(std::memcmp(bad.data(), zeroed.data(), zeroed.size() * sizeof(float)), 0);
    double energy = 0.0;
    for (size_t i = 100 * kFrame; i < bad.size(); ++i) energy += double(bad[i]) * bad[i];
    EXPECT_GT(energy, 0.0) << "the state still denoises after the bad frames";
}

TEST(RnnoiseLibrary, ServesTheBuiltInModelOnlyAndToleratesNull) {
    EXPECT_EQ(rnnoise_get_frame_size(), kFrame);
    int modelStandIn = 0;
    EXPECT_EQ(rnnoise_create(reinterpret_cast<RNNModel*>(&modelStandIn)), nullptr);
    rnnoise_destroy(nullptr);
    float in[kFrame] = {}, out[kFrame];
    std::fill(out, out + kFrame, 1.0f);
    EXPECT_EQ(rnnoise_process_frame(nullptr, out, in), 0.0f);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// The translation is built for speed (no bounds check per access, the layers
// vectorised) but must compute exactly what the module computes: the digest
// of 300 frames is the one the bounds-checked, unvectorised build gave.
TEST(RnnoiseLibrary, ComputesWhatTheModuleComputesBitForBit) {
    const std::vector<float> out = denoise(300);
    uint64_t digest = 1469598103934665603ull;
    for (float v : out) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        digest = (digest ^ bits) * 1099511628211ull;
    }
    EXPECT_EQ(digest, 0x5dd214dbdbda5880ull) << std::hex << digest;
}

// Each state reserves address space for its module's memory; a destroyed
// state gives all of it back, so a rack built and torn down many times does
// not run out.
TEST(RnnoiseLibrary, DestroyedStatesGiveTheirAddressSpaceBack) {
    auto mappedBytes = [] {
        size_t total = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            unsigned long pages = 0;
            if (std::fscanf(f, "%lu", &pages) == 1) total = size_t(pages) * 4096;
            std::fclose(f);
        }
        return total;
    };
    const size_t before = mappedBytes();
    for (int i = 0; i < 8; ++i) rnnoise_destroy(rnnoise_create(nullptr));
    EXPECT_LT(mappedBytes(), before + (size_t(1) << 30));
}

// A state's module memory is a reservation the runtime only partly unmaps;
// the rest is given back by the host. Had that taken two unmaps, a block
// another thread mapped in between, where the first unmap left a hole, would
// be taken away under it by the second. States are made and destroyed on two
// threads while this one keeps mapping blocks, each the next place down, and
// checks that every block it holds is still its own.
TEST(RnnoiseLibrary, ADestroyedStateUnmapsNothingButItsOwnReservation) {
    constexpr size_t kBlock = size_t(1) << 20, kHeld = 1024;
    std::atomic<int> running{2};
    auto churn = [&running] {
        for (int i = 0; i < 40; ++i) rnnoise_destroy(rnnoise_create(nullptr));
        running.fetch_sub(1);
    };
    std::thread first(churn), second(churn);
    std::vector<unsigned char*> held;
    auto release = [&held] {
        for (unsigned char* block : held) munmap(block, kBlock);
        held.clear();
    };
    size_t mapped = 0;
    bool intact = true;
    while (running.load() > 0 && intact) {
        // Held blocks leave no holes of their own, so a hole a state's
        // destruction opens is where the next block goes.
        if (held.size() == kHeld) release();
        void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(block, MAP_FAILED);
        held.push_back(static_cast<unsigned char*>(block));
        held.back()[0] = uint8_t(held.size());
        ++mapped;
        for (size_t b = 0; b < held.size() && intact; ++b) intact = held[b][0] == uint8_t(b + 1);
    }
    first.join();
    second.join();
    release();
    EXPECT_TRUE(intact);
    EXPECT_GT(mapped, 0u);
}

}  // namespace rnnoise_library_test
