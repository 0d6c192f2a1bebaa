// Cost of the virtual driver's requests as the engine's mix thread makes them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bus_protocol.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"

namespace {

// Times single driver requests over one open device handle. Each benchmark first builds a
// BenchMachine, which makes a fresh temporary directory, names it in VOCARI_SIM_ROOT and only then
// opens the control device, so none of this setup is timed. The loops fill a header at the front
// of a byte buffer and pass it to DeviceIoControl. On the way out the handle is closed and the
// shared memory released before the directory is deleted.
struct BenchMachine {
    std::string root;
    HANDLE h = INVALID_HANDLE_VALUE;
    BenchMachine() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vocari-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        setenv("VOCARI_SIM_ROOT", root.c_str(), 1);
        h = CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~BenchMachine() {
        CloseHandle(h);
        releaseDriverSharedMemory();
        std::filesystem::remove_all(root);
    }
};

void BM_WriteBusV2Stamped480(benchmark::State& state) {
    BenchMachine m;
    // Header followed by 480 frames x 2 channels x 4 bytes = 3840 bytes of samples, left at zero.
    std::vector<uint8_t> buf(sizeof(BusWriteRequest) + 3840);
    BusWriteReply reply{};
    DWORD got = 0;
    for (auto _ : state) {
        // Each block due 20 ms ahead: placed (spliced over the previous one).
        BusWriteRequest w{2, 1, 48000, 2, 4, 1, 480, 3840, uint64_t(qpcNow() + 20 * kQpcFrequency / 1000)};
        std::memcpy(buf.data(), &w, sizeof w);
        DeviceIoControl(m.h, WRITE_BUS_V2, buf.data(), DWORD(buf.size()), &reply, sizeof reply, &got, nullptr);
    }
}
BENCHMARK(BM_WriteBusV2Stamped480);

void BM_ReadLane(benchmark::State& state) {
    BenchMachine m;
    const uint32_t rate = uint32_t(state.range(0));
    // 2400 frames of 8 bytes, 19200 bytes: 50 ms at 48000, about 54 ms at 44100.
    const uint32_t payload = 2400 * 8;
    std::vector<uint8_t> buf(sizeof(LaneReadRequest) + payload);
    DWORD got = 0;
    for (auto _ : state) {
        // 50 ms behind the writer: a full payload every time.
        LaneReadRequest r{0, rate, 2, 4, 0, payload, kLaneWritePosition};
        std::memcpy(buf.data(), &r, sizeof r);
        DeviceIoControl(m.h, READ_LANE, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()), &got, nullptr);
        // The reply lands over the request in the same buffer, so the position is read from there,
        // moved back and written in again for the second read. One iteration therefore times two
        // requests.
        std::memcpy(&r, buf.data(), sizeof r);
        r.position -= 19200 * 2;
        std::memcpy(buf.data(), &r, sizeof r);
        DeviceIoControl(m.h, READ_LANE, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()), &got, nullptr);
    }
}
BENCHMARK(BM_ReadLane)->Arg(48000)->Arg(44100);

}  // namespace
