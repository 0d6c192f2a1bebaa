// vocari-asio-host: records a stereo pair of an ASIO driver's inputs to a WAV
// file, or prints what the driver reports, loading it as a workstation does;
// also lists the registered drivers.
//   vocari-asio-host [--driver NAME] [--info] [--out FILE] [--seconds S]
//                    [--rate HZ] [--frames N] [--input CHANNEL]
//   vocari-asio-host --list
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <sstream>
#include <vector>

#include "common/atomic_file.h"
#include "engine/devices/asio_engine.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/wav_file.h"
#include "platform/win/com.h"
#include "tools/asio_host/asio_host.h"

namespace {

// What record() and the driver's callback share. The callback gets no context argument, so it
// reaches this through the one global; that allows one recording at a time. record() fills in
// everything except the samples and the progress count before the driver starts.
struct Recording {
    ASIOBufferInfo infos[2]{};
    ASIOSampleType types[2]{};  // the pair's sample types, read through the engine's conversion
    std::vector<float> frames;  // interleaved stereo, sized up front
    // Frames, not floats, written so far. The callback stores it after the samples it covers, so
    // once record() reads a count here, those frames are complete.
    std::atomic<size_t> done{0};
    size_t wanted = 0;
    long bufferFrames = 0;
};
Recording g_recording;

// Copies the half of the double buffer the driver names into the recording, converting each
// channel by its own sample type. The last buffer may be used in part: with 480 frames wanted and
// buffers of 128, three calls bring the count to 384 and the fourth stops after 96. It neither
// allocates nor locks, as it runs in the driver's time.
void onBufferSwitch(long half, ASIOBool) {
    Recording& r = g_recording;
    size_t at = r.done.load();
    for (long i = 0; i < r.bufferFrames && at < r.wanted; ++i, ++at) {
        r.frames[2 * at] = AsioEngine::readSample(r.infos[0].buffers[half], size_t(i), r.types[0]);
        r.frames[2 * at + 1] = AsioEngine::readSample(r.infos[1].buffers[half], size_t(i), r.types[1]);
    }
    // Once the count equals `wanted`, further calls store the same value again and write no
    // samples, so the driver may go on switching until record() stops it.
    r.done.store(at);
}

void onRateChange(ASIOSampleRate) {}

// Claims support for the overload notice alone; other questions, and the notice itself, are
// answered with 0.
long onMessage(long selector, long value, void*, double*) {
    return selector == kAsioSelectorSupported && value == kAsioOverload ? 1 : 0;
}

// Needs a driver whose init() succeeded. The counts start at zero, so a query that fills in
// nothing prints zeros and lists no channels.
void printInfo(IASIO* driver) {
    long inputs = 0, outputs = 0, minSize = 0, maxSize = 0, preferred = 0, granularity = 0, inLatency = 0,
         outLatency = 0;
    driver->getChannels(&inputs, &outputs);
    driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    driver->getLatencies(&inLatency, &outLatency);
    std::printf("channels %ld/%ld\nbuffer sizes %ld/%ld/%ld/%ld\nlatencies %ld/%ld\n", inputs, outputs, minSize,
                maxSize, preferred, granularity, inLatency, outLatency);
    // The counter doubles as the direction flag: 1 lists the inputs, then 0 the outputs.
    for (int input = 1; input >= 0; --input) {
        for (long c = 0; c < (input ? inputs : outputs); ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = input;
            if (driver->getChannelInfo(&info) == ASE_OK)
                std::printf("%s %ld \"%s\" group %ld type %ld\n", input ? "input" : "output", c, info.name,
                            info.channelGroup, info.type);
        }
    }
}

// A pair the driver does not have is refused by name, before the driver is asked for buffers.
bool inputPairExists(IASIO* driver, const std::string& name, long input) {
    // The pair is `input` and the channel after it, so the second one decides. With 4 inputs, 2
    // passes because 3 < 4, while 3 is refused; the highest first channel is therefore inputs - 2.
    long inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    if (input + 1 < inputs) return true;
    std::fprintf(stderr,
                 "vocari-asio-host: %s has %ld input%s and %ld output%s: no inputs %ld/%ld to record (--input takes "
                 "0 to %ld)\n",
                 name.c_str(), inputs, inputs == 1 ? "" : "s", outputs, outputs == 1 ? "" : "s", input, input + 1,
                 inputs - 2);
    return false;
}

// The pair's sample types, when the engine converts both; otherwise a line
// naming the type it does not, before the driver is asked for buffers.
bool inputTypesConverted(IASIO* driver, const std::string& name, long input, ASIOSampleType types[2]) {
    // The types are stored one at a time, so after a false return the array may hold the first
    // channel's type only.
    for (long c = 0; c < 2; ++c) {
        ASIOChannelInfo info{};
        info.channel = input + c;
        info.isInput = ASIOTrue;
        if (driver->getChannelInfo(&info) != ASE_OK) {
            std::fprintf(stderr, "vocari-asio-host: %s gives no channel info for input %ld\n", name.c_str(), input + c);
            return false;
        }
        if (!AsioEngine::isConvertedType(info.type)) {
            std::fprintf(stderr,
                         "vocari-asio-host: input %ld of %s has samples of type %ld, which cannot be recorded\n",
                         input + c, name.c_str(), long(info.type));
            return false;
        }
        types[c] = info.type;
    }
    return true;
}

// The recording as a float WAV file, written whole or not at all; the
// system's reason in `reason` when it was not.
bool writeRecording(const std::string& out, uint32_t rate, const Recording& r, std::string& reason) {
    // `wanted` counts frames, and each takes two floats: 240000 frames make 1920000 bytes of
    // samples after the header.
    const std::string header = floatWavHeader(rate, 2, r.wanted);
    AtomicFile file(out);
    // The chain stops at the first step that fails, so commit() is reached only when header and
    // samples were both accepted.
    if (file.write(header.data(), header.size()) && file.write(r.frames.data(), r.wanted * 2 * sizeof(float)) &&
        file.commit())
        return true;
    reason = file.failureReason();
    return false;
}

// An empty list is a valid answer, not a failure: the exit code is 0 either way.
int listDrivers() {
    const std::vector<AsioDriverInfo> drivers = AsioEngine::enumerateDrivers();
    if (drivers.empty()) std::printf("no ASIO drivers are registered\n");
    for (const AsioDriverInfo& d : drivers) std::printf("%s %s\n", d.name.c_str(), d.clsid.c_str());
    return 0;
}

// Runs one recording from start to finish on an initialised driver and returns the exit code. The
// order matters: sample types and rate are settled before buffers are created, and the shared
// state is complete before start(), from where the callback may read it at any moment.
int record(IASIO* driver, const std::string& name, const std::string& out, double seconds, double rate, long frames,
           long input) {
    Recording& r = g_recording;
    if (!inputTypesConverted(driver, name, input, r.types)) return 1;
    if (driver->setSampleRate(rate) != ASE_OK) {
        std::fprintf(stderr, "the driver does not run at %.0f Hz\n", rate);
        return 1;
    }
    r.bufferFrames = frames;
    // The fraction is cut off: 1.00001 seconds at 48000 Hz is 48000.48, so 48000 frames. The
    // option limits keep this above zero, the least being 0.01 seconds at 8000 Hz, or 80 frames.
    r.wanted = size_t(seconds * rate);
    // Sized here so that the callback only ever writes into existing memory.
    r.frames.assign(r.wanted * 2, 0.0f);
    for (int i = 0; i < 2; ++i) {
        r.infos[i].isInput = ASIOTrue;
        r.infos[i].channelNum = input + i;
    }
    // The driver is given a pointer to this local table, so it has to outlive the buffers: both
    // paths that got buffers dispose of them before returning.
    ASIOCallbacks callbacks{onBufferSwitch, onRateChange, onMessage, nullptr};
    if (ASIOError e = driver->createBuffers(r.infos, 2, frames, &callbacks); e != ASE_OK) {
        std::fprintf(stderr, "createBuffers failed: %ld\n", e);
        return 1;
    }
    if (ASIOError e = driver->start(); e != ASE_OK) {
        std::fprintf(stderr, "start failed: %ld\n", e);
        // The buffers exist by now, unlike after a failed createBuffers(), and have to be given
        // back.
        driver->disposeBuffers();
        return 1;
    }
    while (r.done.load() < r.wanted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Undone in reverse order: the driver must stop switching the buffers before they are disposed
    // of. The file is written afterwards, when no callback is running against the recording.
    driver->stop();
    driver->disposeBuffers();
    if (std::string reason; !writeRecording(out, uint32_t(rate), r, reason)) {
        std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), reason.c_str());
        return 1;
    }
    std::printf("recorded %zu frames from inputs %ld/%ld to %s\n", r.wanted, input, input + 1, out.c_str());
    return 0;
}

// An empty `out` means no recording; main() then prints the driver's report instead.
struct Options {
    std::string name = "Vocari", out;
    double seconds = 5, rate = 48000;
    long frames = 128, input = 0;
    bool info = false;
    bool list = false;
    bool help = false;
};

constexpr const char* kUsage =
    "usage: vocari-asio-host [--driver NAME] [--info] [--out FILE] [--seconds S] [--rate HZ] [--frames N] "
    "[--input CHANNEL]\n"
    "       vocari-asio-host --list     the registered ASIO drivers\n";

// One option and its value; false after printing why it was refused.
bool readOption(const std::string& option, const std::string& value, Options& o) {
    // Both message and verdict: the option counts as accepted exactly when nothing was written
    // here.
    std::ostringstream why;
    const bool known = option == "--driver" || option == "--out" || option == "--seconds" || option == "--rate" ||
                       option == "--frames" || option == "--input";
    // Tested first, so a known option without a value gets this message, while an unknown one
    // falls through to the last branch.
    if (known && value.empty()) why << "vocari-asio-host: " << option << " needs a value\n";
    else if (option == "--driver") o.name = value;
    else if (option == "--out") o.out = value;
    else if (option == "--seconds") {
        auto v = readDecimal(option, value, {0.01, 3600, "a length in seconds"}, why);
        if (v) o.seconds = *v;
    } else if (option == "--rate") {
        // Whole hertz only, so the later cast to an integer for the WAV header loses nothing.
        auto v = readWhole(option, value, {8000, 384000, "a rate in Hz"}, why);
        if (v) o.rate = double(*v);
    } else if (option == "--frames") {
        auto v = readWhole(option, value, {1, 65536, "a buffer size in frames"}, why);
        if (v) o.frames = long(*v);
    } else if (option == "--input") {
        // Only a coarse bound; inputPairExists() holds the number to the driver's real channel
        // count.
        auto v = readWhole(option, value, {0, 1024, "an input channel number"}, why);
        if (v) o.input = long(*v);
    } else why << "vocari-asio-host: unknown option " << option << "\n";
    std::fputs(why.str().c_str(), stderr);
    return why.str().empty();
}

bool readOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--info" || arg == "--list" || arg == "--help") {
            (arg == "--info" ? o.info : arg == "--list" ? o.list : o.help) = true;
            continue;
        }
        // A last word with nothing after it is passed on with an empty value, which lets
        // readOption() tell a missing value from an unknown option.
        if (i + 1 < argc ? !readOption(arg, argv[++i], o) : !readOption(arg, "", o)) return false;
    }
    return true;
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 when the driver or the recording fails, 0 otherwise.
// --help wins over --list, and both end before a driver is loaded.
int main(int argc, char** argv) {
    Options o;
    if (!readOptions(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.list) return listDrivers();
    // Has to come before the driver is loaded, since that goes through CoCreateInstance.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string error;
    IASIO* driver = loadRegisteredAsioDriver(o.name, error);
    if (!driver) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    int rc = 0;
    // init() returns a truth value, not an error code like the other calls: zero means failure.
    if (!driver->init(nullptr)) {
        std::fprintf(stderr, "init failed: the driver reports its device unavailable\n");
        rc = 1;
    } else {
        // Without --out the report is the default action; with both --info and --out it is printed
        // first, then the recording runs.
        if (o.info || o.out.empty()) printInfo(driver);
        if (!o.out.empty())
            rc = inputPairExists(driver, o.name, o.input)
                     ? record(driver, o.name, o.out, o.seconds, o.rate, o.frames, o.input)
                     : 1;
    }
    // The driver is a COM object, so its reference goes before COM is shut down.
    driver->Release();
    CoUninitialize();
    return rc;
}
