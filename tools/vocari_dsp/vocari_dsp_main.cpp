// vocari-dsp: runs one node type or a built-in voice over a WAV file or a
// generated signal, block by block as the mix thread would, writes the
// output WAV and prints the latency and the nodes' counters; also lists the
// built-in voices and the node types with their parameters.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/voices/apply_voice.h"
#include "engine/voices/voice_catalog.h"
#include "tools/vocari_dsp/audio_limits.h"
#include "tools/vocari_dsp/catalog_listing.h"
#include "tools/vocari_dsp/channel_pairs.h"
#include "tools/vocari_dsp/node_param_tables.h"
#include "tools/vocari_dsp/signal_generator.h"
#include "tools/vocari_dsp/wav_file.h"

namespace {

constexpr int kMaxBlock = 65536;

struct Options {
    int type = -1;
    std::string voice;
    std::string input;
    std::string output;
    GeneratorSpec gen;
    int block = 480;
    std::vector<std::pair<int, float>> params;
    bool bypass = false;
    bool lock = false;
    std::string freqText;  // as given, for a refusal once the rate is known
};

std::string generatorKindsJoined(const char* separator) {
    std::string text;
    for (const char* kind : kGeneratorKinds) text += (text.empty() ? "" : separator) + std::string(kind);
    return text;
}

// The limit of a generated signal, as --help and its refusal state it.
std::string generatorLimitText() {
    return "a generated signal holds at most " + std::to_string(kMaxSamples) +
           " samples (seconds x rate x channels)";
}

std::string usage() {
    return "usage: vocari-dsp catalog          list the built-in voices\n"
           "       vocari-dsp nodes            list the node types with their parameters\n"
           "       vocari-dsp voice ID (--in FILE.wav | --gen ...) --out FILE.wav [options]\n"
           "       vocari-dsp (--type N | --voice ID) (--in FILE.wav | --gen " + generatorKindsJoined("|") + ")\n"
           "                  --out FILE.wav [--block FRAMES] [--seconds S] [--rate HZ] [--channels N]\n"
           "                  [--freq HZ] [--level X] [--param INDEX=VALUE]... [--bypass] [--lock]\n"
           "       " + generatorLimitText() + "\n";
}

bool parseInt(const char* text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < -2147483647L || v > 2147483647L) return false;
    out = int(v);
    return true;
}

std::string formatNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

bool parseDouble(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return *text && !*end && std::isfinite(out);
}

// Prints why a word was refused; always false.
bool refuse(const std::string& option, const char* value, const char* accepted) {
    std::fprintf(stderr, "vocari-dsp: %s takes %s, not '%s'\n", option.c_str(), accepted, value);
    return false;
}

bool refuse(const char* why) {
    std::fprintf(stderr, "vocari-dsp: %s\n", why);
    return false;
}

bool readIntIn(const std::string& a, const char* v, int low, int high, const char* accepted, int& out) {
    return (parseInt(v, out) && out >= low && out <= high) || refuse(a, v, accepted);
}

bool readParam(const std::string& a, const char* v, Options& o) {
    const char* eq = std::strchr(v, '=');
    int index = 0;
    double d = 0;
    if (!eq || !parseInt(std::string(v, eq).c_str(), index) || !parseDouble(eq + 1, d))
        return refuse(a, v, "INDEX=VALUE (a parameter number and a number)");
    o.params.emplace_back(index, float(d));
    return true;
}

bool isValued(const std::string& a) {
    static const char* const valued[] = {"--type", "--voice", "--in",   "--out",  "--gen",  "--block",
                                         "--channels", "--rate", "--seconds", "--freq", "--level", "--param"};
    for (const char* v : valued)
        if (a == v) return true;
    return false;
}

// One option with its value.
bool readValue(const std::string& a, const char* v, Options& o) {
    double d = 0;
    if (a == "--type") return readIntIn(a, v, 0, 65535, "a node type from 0 to 65535", o.type);
    if (a == "--block") return readIntIn(a, v, 1, kMaxBlock, "a block from 1 to 65536 frames", o.block);
    if (a == "--channels") {
        const std::string accepted = "a channel count from 1 to " + std::to_string(kMaxChannels);
        return readIntIn(a, v, 1, kMaxChannels, accepted.c_str(), o.gen.channels);
    }
    if (a == "--rate") {
        const std::string accepted =
            "a rate from " + std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz";
        return readIntIn(a, v, kMinSampleRate, kMaxSampleRate, accepted.c_str(), o.gen.sampleRate);
    }
    if (a == "--seconds")
        return (parseDouble(v, o.gen.seconds) && o.gen.seconds > 0 && o.gen.seconds <= kMaxSeconds) ||
               refuse(a, v, ("a length in seconds above 0, at most " + formatNumber(kMaxSeconds)).c_str());
    if (a == "--freq") {
        if (!parseDouble(v, d)) return refuse(a, v, "a frequency in Hz");
        o.gen.frequencyHz = d;
        o.freqText = v;
        return true;
    }
    if (a == "--level") {
        if (!parseDouble(v, d) || d < 0 || d > 1) return refuse(a, v, "a level from 0 to 1 (1 is full scale)");
        o.gen.level = float(d);
        return true;
    }
    if (a == "--param") return readParam(a, v, o);
    if (a == "--voice") o.voice = v;
    else if (a == "--in") o.input = v;
    else if (a == "--out") o.output = v;
    else if (a == "--gen") o.gen.kind = v;
    else return refuse(("unknown option " + a).c_str());
    return true;
}

// The generator is asked for a kind it makes, and for a signal of at least
// one frame that stays within its limit, before any of it is made.
bool generatorFits(const Options& o) {
    if (!isGeneratorKind(o.gen.kind)) return refuse(("unknown generator " + o.gen.kind).c_str());
    const uint64_t frames = generatedFrames(o.gen);
    const std::string length = formatNumber(o.gen.seconds) + " seconds at " + std::to_string(o.gen.sampleRate) + " Hz";
    if (frames == 0) return refuse((length + " make no frame").c_str());
    const uint64_t samples = frames * uint64_t(o.gen.channels);
    if (samples <= kMaxSamples) return true;
    return refuse((generatorLimitText() + "; " + length + " in " + std::to_string(o.gen.channels) + " channels make " +
                   std::to_string(samples))
                      .c_str());
}

// A tone must lie between 0 Hz and half the rate, where it still is that tone.
bool frequencyFits(const Options& o) {
    const double nyquist = o.gen.sampleRate / 2.0;
    if (o.gen.frequencyHz > 0 && o.gen.frequencyHz < nyquist) return true;
    const std::string accepted = "a frequency in Hz above 0 and below " + formatNumber(nyquist) + " (half the rate)";
    return refuse("--freq", o.freqText.c_str(), accepted.c_str());
}

// Every --param names a parameter of the type's table and stays inside its
// range; a type without a table takes its values as its node does.
bool paramsFit(const Options& o) {
    const NodeParamTable* table = nodeParamTable(NodeType(o.type));
    if (!table || !table->params) return true;
    for (const auto& [index, value] : o.params) {
        const std::string given = std::to_string(index) + "=" + formatNumber(value);
        if (index < 0 || index >= table->count) {
            std::fprintf(stderr, "vocari-dsp: --param %s: %s has parameters 0 to %d (vocari-dsp nodes lists them)\n",
                         given.c_str(), table->name, table->count - 1);
            return false;
        }
        const ParamSpec& p = table->params[index];
        if (value < p.minimum || value > p.maximum) {
            std::fprintf(stderr, "vocari-dsp: --param %s: %s of %s takes %s to %s%s%s\n", given.c_str(), p.name,
                         table->name, formatNumber(p.minimum).c_str(), formatNumber(p.maximum).c_str(),
                         *p.unit ? " " : "", p.unit);
            return false;
        }
    }
    return true;
}

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bypass") { o.bypass = true; continue; }
        if (a == "--lock") { o.lock = true; continue; }
        if (i + 1 >= argc) return refuse((isValued(a) ? a + " needs a value" : "unknown option " + a).c_str());
        if (!readValue(a, argv[++i], o)) return false;
    }
    if (o.input.empty() == o.gen.kind.empty()) return refuse("name one source: --in FILE.wav or --gen KIND");
    if (!o.gen.kind.empty() && !generatorFits(o)) return false;
    if (!o.freqText.empty() && !frequencyFits(o)) return false;
    if ((o.type >= 0) == !o.voice.empty()) return refuse("name one chain: --type N or --voice ID");
    if (o.output.empty()) return refuse("name the output: --out FILE.wav");
    return o.type < 0 || paramsFit(o);
}

struct Totals {
    int64_t latency = 0;
    uint64_t scrubbed = 0;
    uint64_t rejected = 0;
    uint64_t shortDelay = 0;
    uint64_t refused = 0;
};

// Every copy of the chain has the same latency; what the copies counted adds up.
Totals countChains(const std::vector<AppliedVoice>& chains, int sampleRate) {
    Totals totals;
    for (const auto& node : chains.front().nodes) totals.latency += node->reportedLatencySamples(sampleRate);
    for (const AppliedVoice& chain : chains) {
        for (const auto& node : chain.nodes) {
            totals.scrubbed += node->scrubbedSamples;
            totals.rejected += node->rejectedSamples;
            totals.shortDelay += node->shortDelayChunks;
            totals.refused += node->refusedBlocks;
        }
    }
    return totals;
}

// The input file's samples or the generated signal; false after saying why.
// A file that ends before its data chunk does is run as far as it goes, and
// says so.
bool loadSource(const Options& o, WavAudio& audio) {
    std::string error;
    if (o.input.empty()) return generateSignal(o.gen, audio) || refuse("the generator made no signal");
    if (!readWav(o.input, audio, error)) return refuse(error.c_str());
    if (audio.framesClaimed > audio.frames())
        std::fprintf(stderr, "vocari-dsp: %s ends early: its data chunk claims %llu frames, %zu were read\n",
                     o.input.c_str(), static_cast<unsigned long long>(audio.framesClaimed), audio.frames());
    return true;
}

// The node or the voice the options name, with the options' parameters,
// bypass and lock; false after saying why. `first` reports what the voice
// left out, once for all the copies.
bool makeChain(const Options& o, AppliedVoice& chain, bool first) {
    if (o.type >= 0) {
        std::unique_ptr<DspNode> node = makeDspNode(NodeType(o.type), 1);
        if (!node) {
            std::fprintf(stderr, "vocari-dsp: no node for type %d\n", o.type);
            return false;
        }
        for (const auto& [index, value] : o.params) node->setParameter(index, value);
        chain.nodes.push_back(std::move(node));
    } else {
        const VoicePreset* voice = findVoice(voiceCatalog(), o.voice);
        if (!voice) {
            std::fprintf(stderr, "vocari-dsp: no voice %s\n", o.voice.c_str());
            return false;
        }
        chain = applyVoice(*voice);
        if (chain.abandoned) {
            std::fprintf(stderr, "vocari-dsp: voice %s uses a node type that is not built\n", o.voice.c_str());
            return false;
        }
        if (first && chain.droppedNodes) std::printf("dropped nodes %zu\n", chain.droppedNodes);
    }
    for (auto& node : chain.nodes) {
        requestNodeLock(*node, o.lock);
        node->bypassed = o.bypass ? 1 : 0;
    }
    return true;
}

int run(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "catalog") == 0) return printVoiceCatalog();
    if (argc == 2 && std::strcmp(argv[1], "nodes") == 0) return printNodeTypes();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    Options o;
    // "voice ID options..." reads as "--voice ID options...".
    const bool voiceCommand = argc >= 3 && std::strcmp(argv[1], "voice") == 0;
    if (voiceCommand) o.voice = argv[2];
    if (voiceCommand ? !parseArgs(argc - 2, argv + 2, o) : !parseArgs(argc, argv, o)) {
        std::fputs(usage().c_str(), stderr);
        return 2;
    }

    WavAudio audio;
    if (!loadSource(o, audio)) return 1;

    std::vector<AppliedVoice> chains(chainsForChannels(audio.channels));
    for (size_t p = 0; p < chains.size(); ++p)
        if (!makeChain(o, chains[p], p == 0)) return 1;
    AllocAuditTarget audit;
    runChannelPairs(chains, audio, o.block, audit);
    const Totals totals = countChains(chains, audio.sampleRate);

    std::string error;
    if (!writeWav(o.output, audio, error)) {
        std::fprintf(stderr, "vocari-dsp: %s\n", error.c_str());
        return 1;
    }
    std::printf("frames %zu\n", audio.frames());
    std::printf("latency %lld\n", static_cast<long long>(totals.latency));
    std::printf("scrubbed %llu\n", static_cast<unsigned long long>(totals.scrubbed));
    std::printf("rejected %llu\n", static_cast<unsigned long long>(totals.rejected));
    std::printf("short delay chunks %llu\n", static_cast<unsigned long long>(totals.shortDelay));
    std::printf("refused blocks %llu\n", static_cast<unsigned long long>(totals.refused));
    std::printf("allocations %llu\n", static_cast<unsigned long long>(audit.events.load()));
    return 0;
}

}  // namespace

// Every input is checked before it is used; whatever still throws ends with a
// line and exit 1, never in an abort.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vocari-dsp: %s\n", e.what());
        return 1;
    }
}
