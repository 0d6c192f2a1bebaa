#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bus_protocol.h"
#include "platform/sim/device_database.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/test_clock.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"
#include "platform/win/device_topology.h"
#include "platform/win/setupapi.h"
#include "platform/win/sync.h"
#include "tests/platform/sim_fixture.h"
#include "tests/support/manual_clock.h"

namespace driver_endpoints_test {

namespace {

constexpr int64_t kMs = kQpcFrequency / 1000;

HANDLE openControl() {
    return CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string narrow(const WCHAR* w) {
    std::string s;
    for (; *w; ++w) s += char(*w);
    return s;
}

// Endpoint -> connector 0 -> connected connector -> part -> filter topology ->
// the device id its connectors lead to.
std::string filterPathOf(IMMDevice* device) {
    Ref<IDeviceTopology> topology;
    Ref<IConnector> c0, to, filterConnector;
    Ref<IPart> part;
    Ref<IDeviceTopology> filter;
    UINT count = 0;
    LPWSTR id = nullptr;
    if (FAILED(device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, topology.putVoid())) ||
        FAILED(topology->GetConnector(0, c0.put())) || FAILED(c0->GetConnectedTo(to.put())) ||
        FAILED(to->QueryInterface(IID_IPart, part.putVoid())) || FAILED(part->GetTopologyObject(filter.put())) ||
        FAILED(filter->GetConnectorCount(&count)) || count == 0 || FAILED(filter->GetConnector(0, filterConnector.put())) ||
        FAILED(filterConnector->GetDeviceIdConnectedTo(&id)))
        return "";
    std::string path = narrow(id);
    CoTaskMemFree(id);
    return path;
}

std::vector<std::string> vocariNames(IMMDeviceEnumerator* e, EDataFlow flow) {
    std::vector<std::string> names;
    Ref<IMMDeviceCollection> all;
    if (FAILED(e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.put()))) return names;
    UINT n = 0;
    all->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
        Ref<IMMDevice> d;
        Ref<IPropertyStore> props;
        PROPVARIANT v{};
        if (FAILED(all->Item(i, d.put())) || FAILED(d->OpenPropertyStore(STGM_READ, props.put())) ||
            FAILED(props->GetValue(PKEY_Device_FriendlyName, &v)) || v.vt != VT_LPWSTR)
            continue;
        std::string name = narrow(v.pwszVal);
        PropVariantClear(&v);
        if (name.find("Vocari") == std::string::npos) continue;
        std::string path = filterPathOf(d.get());
        names.push_back(name + " " + path.substr(path.rfind('\\') + 1));
    }
    return names;
}

}  // namespace

// What the tone writer process learned from its replies.
struct ToneReport {
    int accepted = 0;
    int dueApplied = 0;
    int dueErrorWithin8 = 0;
    int queuedNear = 0;
    int writerLate = 0;  // replies saying this writer missed its own schedule
    uint32_t refusedStatus = 0, refusedError = 0, refusedReturned = 0;  // the first write not accepted
};

class DriverEndpoints : public SimFixture {
protected:
    void TearDown() override {
        SimFixture::TearDown();
        releaseDriverSharedMemory();
    }
    void recordWhileWriterRuns(ToneReport& report, std::vector<float>& recorded, int& discontinuities);
};

TEST_F(DriverEndpoints, TwelveEndpointsFollowTheDriverWithTheirTopology) {
    removeDriver();
    EXPECT_EQ(openControl(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(vocariNames(enumerator.get(), eCapture).empty());
    EXPECT_TRUE(vocariNames(enumerator.get(), eRender).empty());

    installDriver();
    HANDLE h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(vocariNames(enumerator.get(), eCapture),
              (std::vector<std::string>{"Vocari Bus 1 wavebus1", "Vocari Bus 2 wavebus2", "Vocari Bus 3 wavebus3",
                                        "Vocari Bus 4 wavebus4", "Vocari Bus 5 wavebus5", "Vocari Bus 6 wavebus6"}));
    EXPECT_EQ(vocariNames(enumerator.get(), eRender),
              (std::vector<std::string>{"Vocari Desktop wavedesktop", "Vocari Communications wavecommunications",
                                        "Vocari Cable 1 wavecable", "Vocari Cable 2 wavecable2",
                                        "Vocari Cable 3 wavecable3", "Vocari Cable 4 wavecable4"}));
    // The filter path leads to the device carrying the virtual hardware id.
    Ref<IMMDevice> bus;
    device(virtualDriverEndpointId(LaneKind::Bus, 4), bus);
    std::string path = filterPathOf(bus.get());
    EXPECT_EQ(path, virtualDriverInterfacePath("wavebus5"));
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    EXPECT_TRUE(SetupDiOpenDeviceInterfaceW(set, std::u16string(path.begin(), path.end()).c_str(), 0, &iface));
    SetupDiDestroyDeviceInfoList(set);
    // Hardware endpoints have a topology of their own, not the driver's.
    Ref<IMMDevice> mic;
    device(kUsbMic, mic);
    EXPECT_EQ(filterPathOf(mic.get()).find("wavebus"), std::string::npos);
}

// What a player renders into source endpoint s is what READ_LANE of source s returns.
TEST_F(DriverEndpoints, RenderingIntoSourceEndpointFeedsReadLane) {
    Ref<IAudioClient> client;
    Ref<IMMDevice> dev;
    device(virtualDriverEndpointId(LaneKind::Source, 2), dev);
    ASSERT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()), S_OK);
    auto fmt = float48kStereo();
    // A 1 s buffer holding 0.4 s of a 500 Hz tone, written before the start.
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, &fmt.Format, nullptr), S_OK);
    Ref<IAudioRenderClient> render;
    ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.putVoid()), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(19200, &data), S_OK);
    float* f = reinterpret_cast<float*>(data);
    for (int i = 0; i < 19200; ++i) f[2 * i] = f[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 500.0 * i / 48000));
    ASSERT_EQ(render->ReleaseBuffer(19200, 0), S_OK);
    HANDLE h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct CloseOnExit {
        HANDLE h;
        ~CloseOnExit() { CloseHandle(h); }
    } closeOnExit{h};
    std::vector<uint8_t> buf(sizeof(LaneReadRequest) + 96000 * 8);
    // Reads on from `position` to wherever the lane's writer is, keeping the
    // non-silent left samples in order.
    auto readOn = [&](uint64_t& position, std::vector<float>& heard) {
        LaneReadRequest req{2, 48000, 2, 4, 0, 96000 * 8, position};
        std::memcpy(buf.data(), &req, sizeof req);
        DWORD got = 0;
        if (!DeviceIoControl(h, READ_LANE, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()), &got, nullptr))
            return false;
        std::memcpy(&req, buf.data(), sizeof req);
        const float* s = reinterpret_cast<const float*>(buf.data() + sizeof req);
        const uint64_t frames = position == kLaneWritePosition ? 0 : (req.position - position) / 8;
        for (uint64_t i = 0; i < frames; ++i)
            if (s[2 * i] != 0.0f) heard.push_back(s[2 * i]);
        position = req.position;
        return true;
    };
    // Where the lane stands before the endpoint plays anything.
    uint64_t position = kLaneWritePosition;
    std::vector<float> heard;
    ASSERT_TRUE(readOn(position, heard));
    ASSERT_EQ(client->Start(), S_OK);
    // The endpoint plays the tone as its clock goes, however long a busy
    // machine takes: the test follows the lane until all of it has arrived.
    constexpr size_t kToneFrames = 19199;  // every frame but the first, an exact 0.0
    for (int wait = 0; wait < 1000 && heard.size() < kToneFrames; ++wait) {
        ASSERT_TRUE(readOn(position, heard));
        Sleep(10);
    }
    client->Stop();
    // The tone arrives whole and in order. A device thread held up by a busy
    // machine may leave stretches of silence between periods, never lose one.
    ASSERT_EQ(heard.size(), kToneFrames);
    int mismatches = 0;
    for (int i = 1; i < 19200; ++i) mismatches += heard[i - 1] != float(0.5 * std::sin(2 * M_PI * 500.0 * i / 48000));
    EXPECT_EQ(mismatches, 0);
}

// The tone writer: a second process (this test program started again with
// VOCARI_TONE_WRITER_FDS set) writes a 997 Hz tone to bus 2 with WRITE_BUS_V2
// every 10 ms, each block due 20 ms ahead, and reports what the replies said.
// Both processes run on the manual counter, in lockstep: the writer reads
// each block's moment from the recorder's pipe, moves its own counter there,
// writes, and answers, so a busy machine delays the run but never its timing.
namespace {

constexpr int kToneBlocks = 500;  // 5 s
constexpr uint32_t kToneFrames = 480;

float tone(uint64_t frame) { return float(0.5 * std::sin(2 * M_PI * 997.0 * double(frame) / 48000.0)); }

bool readAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// Moves this process's manual counter to `qpc` (it never goes back).
void counterTo(int64_t qpc) {
    if (qpc > TestClock::now()) TestClock::advance(qpc - TestClock::now());
}

void writeTone(int in, int out) {
    TestClock::install();
    const int64_t installed = TestClock::now();
    (void)!write(out, &installed, sizeof installed);
    ToneReport r;
    HANDLE h = openControl();
    std::vector<uint8_t> buf(sizeof(BusWriteRequest) + kToneFrames * 8);
    float* block = reinterpret_cast<float*>(buf.data() + sizeof(BusWriteRequest));
    int64_t start = 0;
    for (int n = 0; n < kToneBlocks; ++n) {
        int64_t at = 0;
        if (!readAll(in, &at, sizeof at)) break;
        counterTo(at);
        if (n == 0) start = at;
        for (uint32_t i = 0; i < kToneFrames; ++i) block[2 * i] = block[2 * i + 1] = tone(uint64_t(n) * kToneFrames + i);
        BusWriteRequest req{2, 2, 48000, 2, 4, 1, kToneFrames, kToneFrames * 8, uint64_t(start + 20 * kMs + n * 10 * kMs)};
        std::memcpy(buf.data(), &req, sizeof req);
        BusWriteReply reply{};
        DWORD got = 0;
        BOOL ok = DeviceIoControl(h, WRITE_BUS_V2, buf.data(), DWORD(buf.size()), &reply, sizeof reply, &got, nullptr);
        if (ok && got == 72 && reply.version == 2 && reply.status == 0) {
            ++r.accepted;
        } else if (r.refusedReturned == 0 && r.refusedError == 0) {
            r.refusedStatus = reply.status;
            r.refusedError = ok ? 0 : GetLastError();
            r.refusedReturned = ok ? got : 1;
        }
        if (reply.flags & BUS_REPLY_DUE_APPLIED) ++r.dueApplied;
        if (std::llabs(reply.dueErrorBytes) <= 8) ++r.dueErrorWithin8;
        // After the write: the driver's own 38 ms, the 20 ms lead and the 10 ms just written.
        if (reply.queuedBytes >= 58 * 384 && reply.queuedBytes <= 70 * 384) ++r.queuedNear;
        if ((reply.flags & BUS_REPLY_LATE) || (n > 0 && (reply.flags & BUS_REPLY_STARVED))) ++r.writerLate;
        const char written = 1;
        (void)!write(out, &written, 1);
    }
    CloseHandle(h);
    (void)!write(out, &r, sizeof r);
}

// Runs before the tests when this program was started as the writer.
const bool toneWriterProcess = [] {
    if (const char* fds = getenv("VOCARI_TONE_WRITER_FDS")) {
        int in = -1, out = -1;
        if (std::sscanf(fds, "%d %d", &in, &out) == 2) writeTone(in, out);
        _exit(0);
    }
    return false;
}();

}  // namespace

// This process records bus 2's endpoint (lane index 2: the endpoint on
// "wavebus3") for 5 s while the writer runs: the tone arrives without a seam.
TEST_F(DriverEndpoints, ToneFromAnotherProcessRecordedThroughBusEndpoint) {
    ToneReport report;
    std::vector<float> recorded;
    int discontinuities = 0;
    recordWhileWriterRuns(report, recorded, discontinuities);
    if (HasFatalFailure()) return;
    EXPECT_EQ(report.accepted, kToneBlocks) << "status " << report.refusedStatus << " error " << report.refusedError;
    EXPECT_EQ(report.dueApplied, kToneBlocks);
    EXPECT_EQ(report.dueErrorWithin8, kToneBlocks);
    EXPECT_EQ(report.queuedNear, kToneBlocks);
    EXPECT_EQ(report.writerLate, 0);
    EXPECT_EQ(discontinuities, 0);
    // The tone's first frame is an exact 0.0 just before the first non-zero one.
    size_t first = 0;
    while (first < recorded.size() / 2 && recorded[2 * first] == 0.0f) ++first;
    ASSERT_LT(first, recorded.size() / 2);
    ASSERT_GE(first, 1u);
    --first;
    const size_t frames = std::min(recorded.size() / 2 - first, size_t(kToneBlocks * kToneFrames));
    ASSERT_EQ(frames, size_t(kToneBlocks * kToneFrames));
    size_t mismatches = 0, firstBad = 0;
    for (size_t i = 0; i < frames; ++i)
        if (recorded[2 * (first + i)] != tone(i) && !mismatches++) firstBad = i;
    EXPECT_EQ(mismatches, 0u) << "first at frame " << firstBad;
}

void DriverEndpoints::recordWhileWriterRuns(ToneReport& report, std::vector<float>& recorded, int& discontinuities) {
    ManualClock clock;
    // The writer is this program started again (never a fork of this
    // multi-threaded process), talking through two pipes.
    int toWriter[2], fromWriter[2];
    ASSERT_EQ(pipe(toWriter), 0);
    ASSERT_EQ(pipe(fromWriter), 0);
    const std::string fdText = std::to_string(toWriter[0]) + " " + std::to_string(fromWriter[1]);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toWriter[1]);
        close(fromWriter[0]);
        setenv("VOCARI_TONE_WRITER_FDS", fdText.c_str(), 1);
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        char* const argv[] = {const_cast<char*>("writer"), nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(toWriter[0]);
    close(fromWriter[1]);
    struct Reap {
        pid_t child;
        int in, out;
        ~Reap() {
            close(out);
            int status = 0;
            waitpid(child, &status, 0);
            close(in);
        }
    } reap{child, fromWriter[0], toWriter[1]};
    // The writer's counter starts later than this one; this one catches up
    // before anything plays, so both name the same moment from here on.
    int64_t writerStart = 0;
    ASSERT_TRUE(readAll(fromWriter[0], &writerStart, sizeof writerStart));
    counterTo(writerStart);

    Ref<IAudioClient> client;
    Ref<IMMDevice> dev;
    device(virtualDriverEndpointId(LaneKind::Bus, 2), dev);
    ASSERT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()), S_OK);
    auto fmt = float48kStereo();
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2000000, 0, &fmt.Format,
                                 nullptr),
              S_OK);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client->SetEventHandle(ev), S_OK);
    Ref<IAudioCaptureClient> capture;
    ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(client->Start(), S_OK);

    std::vector<TakenPacket> packets;
    for (int tick = 0; tick < 530; ++tick) {
        if (tick < kToneBlocks) {
            const int64_t at = TestClock::now();
            char written = 0;
            ASSERT_EQ(write(toWriter[1], &at, sizeof at), ssize_t(sizeof at));
            ASSERT_TRUE(readAll(fromWriter[0], &written, 1)) << "the writer ended at block " << tick;
        }
        TestClock::advance(10 * kMs);
        packets.clear();
        ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
        for (auto& p : packets) {
            discontinuities += (p.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
            recorded.insert(recorded.end(), p.samples.begin(), p.samples.end());
        }
    }
    client->Stop();
    CloseHandle(ev);
    ASSERT_TRUE(readAll(fromWriter[0], &report, sizeof report));
}

}  // namespace driver_endpoints_test
