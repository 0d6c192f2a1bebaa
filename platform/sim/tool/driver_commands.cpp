#include "platform/sim/tool/driver_commands.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>

#include "common/atomic_file.h"
#include "platform/sim/machine_description.h"
#include "platform/sim/virtual_driver.h"
#include "platform/sim/tool/generator_words.h"
#include "platform/sim/tool/option_values.h"
#include "platform/win/clock.h"

namespace {

// The lanes of a kind: source lanes are played into, bus lanes recorded.
const WholeRange kSourceLanes{0, kLaneCount - 1, "a source lane"};
const WholeRange kBusLanes{0, kLaneCount - 1, "a bus"};

bool parseLane(const std::string& word, uint32_t& lane) {
    char* end = nullptr;
    unsigned long v = std::strtoul(word.c_str(), &end, 10);
    if (word.empty() || *end || v >= kLaneCount) return false;
    lane = uint32_t(v);
    return true;
}

const DecimalRange kDriverClockErrors{-kMaxClockErrorPpm, kMaxClockErrorPpm, "a clock error in ppm"};
// The lanes are made with room for the retained window, the horizon and a
// slack of half a megabyte (about 1.3 s): a horizon of a second always fits.
const WholeRange kHorizons{0, 1000, "a horizon in ms"};
// Players and recorders hold their audio in memory.
const DecimalRange kStreamSeconds{0.001, 3600.0, "a number of seconds"};
const WholeRange kLogCounts{1, kRequestLogEntries, "a number of requests"};
const WholeRange kFaultValues{0, UINT32_MAX, "a whole number"};

// A fault value: decimal, or hexadecimal with 0x (request codes and Windows errors are written so).
bool readFaultValue(const std::string& word, uint32_t& value) {
    int64_t v = 0;
    if (word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0) {
        if (word.size() == 2 || word.size() > 10 || word.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
            return false;
        value = uint32_t(std::strtoul(word.c_str(), nullptr, 16));
        return true;
    }
    if (!readWholeNumber(word, kFaultValues.low, kFaultValues.high, v)) return false;
    value = uint32_t(v);
    return true;
}

void putLe(std::ostream& o, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) o.put(char((v >> (8 * i)) & 0xFF));
}

// 32-bit float stereo WAV at 48000 Hz, written whole or not at all; the
// system's reason in `reason` when it was not.
bool writeWav(const std::string& path, const std::vector<float>& samples, std::string& reason) {
    std::ostringstream o;
    uint32_t dataBytes = uint32_t(samples.size() * 4);
    o.write("RIFF", 4);
    putLe(o, 36 + dataBytes, 4);
    o.write("WAVEfmt ", 8);
    putLe(o, 16, 4);
    putLe(o, 3, 2);  // IEEE float
    putLe(o, 2, 2);
    putLe(o, kLaneRate, 4);
    putLe(o, kLaneRate * 8, 4);
    putLe(o, 8, 2);
    putLe(o, 32, 2);
    o.write("data", 4);
    putLe(o, dataBytes, 4);
    const std::string header = o.str();
    AtomicFile file(path);
    if (file.write(header.data(), header.size()) && file.write(samples.data(), dataBytes) && file.commit()) return true;
    reason = file.failureReason();
    return false;
}

// What a WAV file's samples are, as the player names them.
std::string sampleFormatName(uint32_t format, uint32_t bits) {
    if (format == 1) return std::to_string(bits) + "-bit PCM";
    if (format == 3) return std::to_string(bits) + "-bit float";
    char text[32];
    std::snprintf(text, sizeof text, "format 0x%04X", format);
    return text;
}

// The WAV files the player reads; a mono one plays on both channels of the lane.
const std::string kReadableWav =
    "a WAV file of 1 to " + std::to_string(kLaneChannels) + " channels of 16-bit PCM or 32-bit float";

// Reads a WAV file the player takes as stereo float; why not otherwise.
std::string readWav(const std::string& path, std::vector<float>& stereo, uint32_t& rate) {
    const std::string unreadable = "cannot read WAV file: " + path;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return unreadable;
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
        return v;
    };
    uint32_t format = 0, channels = 0, bits = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size = le(at + 4, 4);
        if (!std::memcmp(b.data() + at, "fmt ", 4) && at + 24 <= b.size()) {
            format = le(at + 8, 2);
            channels = le(at + 10, 2);
            rate = le(at + 12, 4);
            bits = le(at + 22, 2);
            if (format == 0xFFFE && at + 34 <= b.size()) format = le(at + 32, 2);
        } else if (!std::memcmp(b.data() + at, "data", 4)) {
            if (channels < 1 || channels > kLaneChannels || !((format == 1 && bits == 16) || (format == 3 && bits == 32)))
                return "driver play takes " + kReadableWav + "; " + path + " has " + std::to_string(channels) +
                       " channels of " + sampleFormatName(format, bits);
            size_t frames = std::min<size_t>(size, b.size() - at - 8) / (bits / 8) / channels;
            stereo.resize(frames * 2);
            for (size_t f = 0; f < frames; ++f)
                for (uint32_t c = 0; c < 2; ++c) {
                    size_t s = at + 8 + (f * channels + (c % channels)) * (bits / 8);
                    float v;
                    if (format == 1) v = float(int16_t(le(s, 2))) / 32768.0f;
                    else std::memcpy(&v, b.data() + s, 4);
                    stereo[f * 2 + c] = v;
                }
            return "";
        }
        at += 8 + size + (size & 1);
    }
    return unreadable;
}

// The generator words of "sine:<Hz>[:<level>]", "noise[:<level>]" or
// "silence"; none for any other description, which names a WAV file.
std::vector<std::string> generatorWords(const std::string& description) {
    std::vector<std::string> words;
    for (size_t at = 0;;) {
        const size_t colon = description.find(':', at);
        words.push_back(description.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    const bool generator = words[0] == "noise" || words[0] == "silence" || (words[0] == "sine" && words.size() > 1);
    return generator ? words : std::vector<std::string>{};
}

// The generator's audio, or the WAV file's; returns the exit code of a refusal, 0 when made.
int makeSource(const std::string& description, double seconds, std::vector<float>& stereo, uint32_t& rate, std::ostream& err) {
    rate = kLaneRate;
    size_t frames = size_t(seconds * kLaneRate);
    const std::vector<std::string> words = generatorWords(description);
    if (words.empty()) {
        const std::string refusal = readWav(description, stereo, rate);
        if (!refusal.empty()) err << refusal << "\n";
        return refusal.empty() ? 0 : 1;
    }
    // The player's tone is louder than the machine's generators unless given a level.
    constexpr double kSineLevel = 0.5;
    SourceSpec generator;
    if (words[0] == "sine") generator.level = kSineLevel;
    if (!readGeneratorWords("driver play", words, generator, err)) return kUsageExit;
    if (generator.type == "sine") {
        stereo.resize(frames * 2);
        for (size_t i = 0; i < frames; ++i)
            stereo[2 * i] = stereo[2 * i + 1] =
                float(generator.level * std::sin(2 * M_PI * generator.frequency * double(i) / kLaneRate));
    } else if (generator.type == "noise") {
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        stereo.resize(frames * 2);
        for (float& s : stereo) s = float(generator.level) * d(gen);
    } else {
        stereo.assign(frames * 2, 0.0f);
    }
    return 0;
}

// Why a lane could not be had: the driver's absence, the reason its memory
// could not be made (a full disk's, under a file size limit), or the line
// refusing its memory or its lock.
std::string noDriverLine() {
    const DriverMapping::Failure failure = driverMemoryFailure();
    if (failure.kind == DriverMapping::Failure::None) return "the virtual driver is not installed\n";
    if (failure.kind == DriverMapping::Failure::NotMade)
        return "the virtual driver's memory cannot be made: " + failure.text + "\n";
    return failure.text + "\n";
}

int play(uint32_t source, const std::string& description, double seconds, double ppm, std::ostream& out,
         std::ostream& err) {
    std::vector<float> audio;
    uint32_t rate = kLaneRate;
    if (int refused = makeSource(description, seconds, audio, rate, err)) return refused;
    // Keeps about 40 ms queued ahead of the driver clock, 10 ms at a time.
    uint32_t block = rate / 100;
    size_t frames = audio.size() / 2;
    int64_t start = qpcNow();
    for (size_t done = 0, n = 0; done < frames; done += block, ++n) {
        uint32_t count = uint32_t(std::min<size_t>(block, frames - done));
        if (!appendDriverLane(LaneKind::Source, source, audio.data() + 2 * done, count, rate)) {
            err << noDriverLine();
            return 1;
        }
        // The player's own clock: a block of 10 ms of its audio takes 10 ms / (1 + ppm / 10^6).
        int64_t next = start + int64_t(double(n + 1) * kQpcFrequency / 100 / (1.0 + ppm / 1e6)) -
                       4 * kQpcFrequency / 100;
        while (qpcNow() < next) Sleep(2);
    }
    out << "played " << frames << " frames into source lane " << source << "\n";
    return 0;
}

int record(uint32_t bus, const std::string& path, double seconds, std::ostream& out, std::ostream& err) {
    uint64_t position = kLaneWritePosition;
    uint32_t got = 0;
    if (!readDriverLane(LaneKind::Bus, bus, position, nullptr, 0, got)) {
        err << noDriverLine();
        return 1;
    }
    size_t want = size_t(seconds * kLaneRate);
    std::vector<float> samples;
    std::vector<float> chunk(4800 * 2);
    while (samples.size() / 2 < want) {
        Sleep(20);
        uint32_t n = uint32_t(std::min<size_t>(4800, want - samples.size() / 2));
        if (!readDriverLane(LaneKind::Bus, bus, position, chunk.data(), n, got)) {
            err << "the virtual driver went away\n";
            return 1;
        }
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + 2 * got);
    }
    std::string reason;
    if (!writeWav(path, samples, reason)) {
        err << "cannot write " << path << ": " << reason << "\n";
        return 1;
    }
    out << "recorded " << samples.size() / 2 << " frames of bus lane " << bus << " to " << path << "\n";
    return 0;
}

void status(std::ostream& out) {
    out << "driver: " << (driverInstalled() ? "installed" : "not installed") << "\n";
    for (LaneKind kind : {LaneKind::Source, LaneKind::Bus})
        for (uint32_t n = 0; n < kLaneCount; ++n) {
            LaneStatus s;
            if (!driverLaneStatus(kind, n, s)) return;
            char line[256];
            std::snprintf(line, sizeof line,
                          "%s %u: position=%" PRIu64 " queued=%" PRIu64 " placed=%" PRIu64 " late_drop=%" PRIu64
                          " ahead_drop=%" PRIu64 " gap=%" PRIu64 " reanchors=%u\n",
                          kind == LaneKind::Source ? "source" : "bus", n, s.writePosition, s.queuedBytes, s.bytesPlaced,
                          s.lateDropBytes, s.aheadDropBytes, s.gapBytes, s.reanchors);
            out << line;
        }
}

int inject(const std::vector<std::string>& a, std::ostream& err) {
    uint32_t lane = 0, v1 = 0, v2 = 0;
    const bool laneAndValue = a.size() == 4 && parseLane(a[2], lane) && readFaultValue(a[3], v2);
    const bool oneValue = a.size() == 3 && readFaultValue(a[2], v1);
    if (a[1] == "refusal" && laneAndValue) {
        injectBusRefusal(lane, v2);
    } else if (a[1] == "slots" && laneAndValue) {
        setBusSlots(lane, v2);
    } else if (a[1] == "resampled-read" && laneAndValue) {
        injectResampledReadError(lane, v2);
    } else if (a[1] == "short-reply" && oneValue) {
        injectShortReply(v1);
    } else if (a[1] == "reply-version" && oneValue) {
        injectReplyVersion(v1);
    } else if (a[1] == "request-error" && a.size() == 4 && readFaultValue(a[2], v1) && readFaultValue(a[3], v2)) {
        injectRequestError(v1, v2);
    } else {
        err << "bad inject command\n";
        return 2;
    }
    return 0;
}

}  // namespace

void printDriverCommandUsage(std::ostream& out) {
    out << "driver install | remove | status\n"
           "driver legacy on|off\n"
           "driver ppm <clock error in ppm>\n"
           "driver horizon <ms>\n"
           "driver play <source 0..5> <sine:<Hz>[:<level>] | noise[:<level>] | silence | file.wav> [seconds [ppm]]\n"
           "driver record <bus 0..5> <file.wav> <seconds>\n"
           "driver log [count]\n"
           "driver restart-counters <bus 0..5>\n"
           "driver inject refusal <bus> <status> | slots <bus> <n> | resampled-read <source> <error>\n"
           "              | short-reply <bytes> | reply-version <v> | request-error <code> <error>\n";
}

int runDriverCommand(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
    const std::string cmd = a.empty() ? "" : a[0];
    uint32_t lane = 0;
    if (cmd == "install" && a.size() == 1) {
        installDriver();
        out << "virtual driver installed\n";
        return 0;
    }
    if (cmd == "remove" && a.size() == 1) {
        removeDriver();
        out << "virtual driver removed\n";
        return 0;
    }
    if (cmd == "status" && a.size() == 1) {
        status(out);
        return 0;
    }
    if (cmd == "legacy" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
        setDriverLegacyMode(a[1] == "on");
        return 0;
    }
    if (cmd == "ppm" && a.size() == 2) {
        auto ppm = readDecimal("driver ppm", a[1], kDriverClockErrors, err);
        if (!ppm) return kUsageExit;
        setDriverClockPpmSetting(*ppm);
        return 0;
    }
    if (cmd == "horizon" && a.size() == 2) {
        auto ms = readWhole("driver horizon", a[1], kHorizons, err);
        if (!ms) return kUsageExit;
        setDriverHorizonMs(uint32_t(*ms));
        return 0;
    }
    if ((cmd == "play" || cmd == "record" || cmd == "restart-counters") && a.size() >= 2) {
        // A lane out of range is named in one line, whatever else is wrong.
        auto n = readWhole("driver " + cmd, a[1], cmd == "play" ? kSourceLanes : kBusLanes, err);
        if (!n) return kUsageExit;
        lane = uint32_t(*n);
    }
    if (cmd == "play" && a.size() >= 3 && a.size() <= 5) {
        auto seconds = readDecimal("driver play", a.size() >= 4 ? a[3] : "5", kStreamSeconds, err);
        if (!seconds) return kUsageExit;
        auto ppm = readDecimal("driver play", a.size() == 5 ? a[4] : "0", kDriverClockErrors, err);
        if (!ppm) return kUsageExit;
        return play(lane, a[2], *seconds, *ppm, out, err);
    }
    if (cmd == "record" && a.size() == 4) {
        auto seconds = readDecimal("driver record", a[3], kStreamSeconds, err);
        if (!seconds) return kUsageExit;
        return record(lane, a[2], *seconds, out, err);
    }
    if (cmd == "log" && a.size() <= 2) {
        auto count = readWhole("driver log", a.size() == 2 ? a[1] : "50", kLogCounts, err);
        if (!count) return kUsageExit;
        auto log = driverRequestLog();
        const size_t shown = size_t(*count);
        for (size_t i = log.size() > shown ? log.size() - shown : 0; i < log.size(); ++i)
            out << formatDriverRequest(log[i]) << "\n";
        return 0;
    }
    if (cmd == "restart-counters" && a.size() == 2) {
        restartBusCounters(lane);
        return 0;
    }
    if (cmd == "inject" && a.size() >= 3) return inject(a, err);
    printDriverCommandUsage(err);
    return 2;
}
