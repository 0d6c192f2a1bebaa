// Costs on the device-change path: a notification arriving while the queue is
// full (a notification storm), a repeated format notice, and the hot-plug
// callback's re-enumeration and message build on the default simulated machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "engine/devices/device_enumerator.h"
#include "engine/devices/devices_message.h"
#include "engine/devices/notification_client.h"
#include "platform/sim/sim_machine.h"
#include "platform/win/sync.h"

namespace {

struct FullQueues {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::shared_ptr<ChangeQueue> changes = std::make_shared<ChangeQueue>();
    std::shared_ptr<FormatQueue> formats = std::make_shared<FormatQueue>();
    NotificationClient* client = new NotificationClient(event, formats, changes);
    FullQueues() {
        for (size_t i = 0; i < kChangeQueueCapacity; ++i) client->OnDeviceAdded(u"{0.0.1.00000000}.{bench}");
    }
    ~FullQueues() {
        client->Release();
        CloseHandle(event);
    }
};

void BM_DeviceNoticeIntoFullQueue(benchmark::State& state) {
    FullQueues q;
    for (auto _ : state) q.client->OnDeviceStateChanged(u"{0.0.1.00000000}.{bench}", DEVICE_STATE_UNPLUGGED);
    benchmark::DoNotOptimize(q.changes->changesDropped);
}
BENCHMARK(BM_DeviceNoticeIntoFullQueue);

void BM_RepeatedFormatNotice(benchmark::State& state) {
    FullQueues q;
    for (auto _ : state) q.client->OnPropertyValueChanged(u"{0.0.1.00000000}.{bench}", PKEY_AudioEngine_DeviceFormat);
    benchmark::DoNotOptimize(q.formats->pendingFormatIds.size());
}
BENCHMARK(BM_RepeatedFormatNotice);

// What one hot-plug callback costs besides the broadcast itself.
void BM_EnumerateAndBuildDevicesMessage(benchmark::State& state) {
    const std::string root = (std::filesystem::temp_directory_path() / ("vocari-bench-devices-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(root);
    setenv("VOCARI_SIM_ROOT", root.c_str(), 1);
    for (auto _ : state) {
        std::string text = buildDevicesMessage(enumerateDevices());
        benchmark::DoNotOptimize(text.data());
    }
    SimMachine::forgetCurrent();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_EnumerateAndBuildDevicesMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
