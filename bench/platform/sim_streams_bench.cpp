// Cost of the simulated machine's stand-in: one event-driven capture stream
// and one render stream at 10 ms periods, drained and filled the way the
// engine does, measured as the share of one core the process spends.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <thread>

#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/win/audio_client.h"
#include "platform/win/clock.h"
#include "platform/win/mmdevice.h"
#include "platform/win/sync.h"

namespace {

// CPU seconds of every thread of this process except the calling one: the
// simulated machine's own threads (endpoint device threads, file watcher).
double otherThreadsCpuSeconds() {
    // These are running totals, so callers subtract two readings; a thread that ends in between
    // takes its time out of the later sum.
    double total = 0;
    std::string self = std::to_string(gettid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (entry.path().filename() == self) continue;
        std::ifstream in(entry.path() / "schedstat");
        double ns = 0;
        // The first field of schedstat is the time spent on a CPU in nanoseconds. A thread that
        // ended after the directory was listed fails to read and adds nothing.
        if (in >> ns) total += ns / 1e9;
    }
    return total;
}

// This clock advances only while the calling thread runs, so time blocked in a wait does not
// count.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Takes the pointer by reference so the caller's copy becomes null too; a null pointer is skipped.
template <typename T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

void BM_CaptureAndRenderStreamsAt10ms(benchmark::State& state) {
    std::string root = (std::filesystem::temp_directory_path() / ("vocari-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(root);
    setenv("VOCARI_SIM_ROOT", root.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* e = nullptr;
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&e));
    IMMDevice *mic = nullptr, *spk = nullptr;
    e->GetDefaultAudioEndpoint(eCapture, eConsole, &mic);
    e->GetDefaultAudioEndpoint(eRender, eConsole, &spk);
    // The plain sine source: the voiced test signal is heavier and is not what is measured here.
    setEndpointSource([&] {
        LPWSTR id = nullptr;
        mic->GetId(&id);
        std::string text;
        // Keeps the low byte of each UTF-16 unit, which is faithful only for ASCII endpoint ids.
        for (LPWSTR p = id; *p; ++p) text.push_back(static_cast<char>(*p));
        // GetId allocates the string and leaves the caller to free it with the COM task allocator.
        CoTaskMemFree(id);
        return text;
    }(), SourceSpec{"sine", 440.0, 0.25, ""});
    IAudioClient *in = nullptr, *out = nullptr;
    mic->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&in));
    spk->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&out));
    WAVEFORMATEXTENSIBLE f{};
    // Stereo 32-bit float: 2 channels x 4 bytes = 8 bytes a frame, and 8 x 48000 = 384000 bytes a
    // second.
    f.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, 22};
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // Auto-reset and initially unsignalled: a successful wait consumes the signal.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The duration is in 100 ns units, so 100000 is 10 ms. Capture alone carries the event
    // callback bit 0x00040000, which SetEventHandle needs; the render stream has no event and is
    // topped up on capture's wakes.
    in->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88040000, 100000, 0, &f.Format, nullptr);
    in->SetEventHandle(ev);
    out->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &f.Format, nullptr);
    IAudioCaptureClient* cap = nullptr;
    IAudioRenderClient* ren = nullptr;
    in->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&cap));
    out->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&ren));
    UINT32 buffer = 0;
    out->GetBufferSize(&buffer);
    in->Start();
    out->Start();

    double cpu = 0, wall = 0, sim = 0, calls = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        // CPU readings are taken before the wall clock starts and again after the loop, so the
        // differences cover the whole run.
        double cpu0 = processCpuSeconds(), sim0 = otherThreadsCpuSeconds();
        LONGLONG t0 = qpcNow();
        while (qpcNow() - t0 < 3 * kQpcFrequency) {
            // The 100 ms limit keeps the loop moving towards its three-second end even if no event
            // comes.
            WaitForSingleObject(ev, 100);
            double c0 = threadCpuSeconds();
            UINT32 next = 0;
            // Drains until no packet is left, because signals set before the wait returns merge
            // into one and a single wake may stand for several periods.
            while (SUCCEEDED(cap->GetNextPacketSize(&next)) && next) {
                BYTE* data;
                UINT32 n;
                DWORD flags;
                cap->GetBuffer(&data, &n, &flags, nullptr, nullptr);
                frames += n;
                cap->ReleaseBuffer(n);
            }
            UINT32 padding = 0;
            out->GetCurrentPadding(&padding);
            BYTE* data = nullptr;
            // Only the free part of the buffer is requested: with 480 frames free, 480 are asked
            // for and 960 floats written. A full buffer skips the call.
            if (buffer > padding && SUCCEEDED(ren->GetBuffer(buffer - padding, &data)) && data) {
                std::fill(reinterpret_cast<float*>(data), reinterpret_cast<float*>(data) + 2 * (buffer - padding), 0.1f);
                ren->ReleaseBuffer(buffer - padding, 0);
            }
            // Counted from after the wait, so this holds the buffer calls and the sample fill but
            // not the cost of waiting.
            calls += threadCpuSeconds() - c0;
        }
        sim += otherThreadsCpuSeconds() - sim0;
        cpu += processCpuSeconds() - cpu0;
        // The last pass can run beyond three seconds, so the measured time is the divisor, not the
        // nominal one.
        wall += double(qpcNow() - t0) / kQpcFrequency;
    }
    // process: everything, including this thread's waits on the event (the engine's own cost);
    // sim_threads + buffer_calls: what the stand-in adds.
    state.counters["process_core_pct"] = 100.0 * cpu / wall;
    // Share of one core: 0.03 CPU seconds over 3 seconds is 1 percent, and several busy threads
    // can exceed 100.
    state.counters["sim_threads_core_pct"] = 100.0 * sim / wall;
    state.counters["buffer_calls_core_pct"] = 100.0 * calls / wall;
    // A check on the run: three seconds at 48 kHz should give about 144000 frames.
    state.counters["captured_frames"] = static_cast<double>(frames);
    in->Stop();
    out->Stop();
    release(cap);
    release(ren);
    release(in);
    release(out);
    release(mic);
    release(spk);
    release(e);
    CloseHandle(ev);
    // Comes after every interface is released and before the root directory is deleted.
    SimMachine::forgetCurrent();
    CoUninitialize();
    std::filesystem::remove_all(root);
}
// One iteration already lasts three seconds, and real time is reported because the thread spends
// much of it waiting.
BENCHMARK(BM_CaptureAndRenderStreamsAt10ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
