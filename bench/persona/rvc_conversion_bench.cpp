// AI voice conversion on the real runtime with the generated test models: the
// time of one block at 60 and 100 ms, whole and split by stage (content
// encoder, pitch with each backend, retrieval over 5000 vectors, generator).
// The epoch tracker is measured against praat's autocorrelation pitch on a
// spoken sentence: frame agreement and cost, side by side in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <unistd.h>
#include <string>

#include "engine/persona/reaper_pitch_tracker.h"
#include "engine/persona/rvc_model_stream.h"
#include "engine/persona/rvc_session.h"

namespace {

// The function-local static runs the setup once, on the first call, and later calls only return
// the path. The process id in the name gives each running process its own directory. The two
// libraries are copied in under the file names used here, and both variables are overwritten even
// if the shell had set them. The exit handler builds the path again because atexit takes a plain
// function pointer, so its lambda can capture nothing.
std::string scratch() {
    static const std::string dir = [] {
        std::string d = std::filesystem::temp_directory_path() / ("vocari-rvc-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        std::filesystem::copy_file(VOCARI_ORT_LIBRARY, d + "/onnxruntime.dll", std::filesystem::copy_options::skip_existing);
        std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, d + "/DirectML.dll", std::filesystem::copy_options::skip_existing);
        setenv("VOCARI_MODEL_DIR", d.c_str(), 1);
        setenv("VOCARI_ORT_INTRAOP", "1", 1);
        std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                                     ("vocari-rvc-bench-" + std::to_string(getpid()))); });
        return d;
    }();
    return dir;
}

std::string model(const std::string& name) { return std::string(VOCARI_TEST_MODELS_DIR) + "/" + name; }

// Layout: two int32 values, 5000 rows and 768 columns, then the rows as raw floats, 5000 * 768 * 4
// = 15,360,000 bytes after the 8-byte header. The fixed seed keeps the vectors the same from run
// to run, so timings stay comparable. An existing file is reused, so only the first call in a
// process pays for writing it.
std::string retrievalFile() {
    const std::string path = scratch() + "/retrieval.bin";
    if (std::filesystem::exists(path)) return path;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    std::vector<float> values(5000 * 768);
    for (float& v : values) v = normal(rng);
    const int32_t header[2] = {5000, 768};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header), 8);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
    return path;
}

RvcStreamConfig config(double blockMs, uint32_t backend) {
    // Called for its side effect: the directory and the environment variables have to be in place
    // before a stream or session is made from this config.
    scratch();
    RvcStreamConfig c;
    c.contentOnnx = model("content.onnx");
    c.rmvpeOnnx = model("rmvpe.onnx");
    c.fcpeOnnx = model("fcpe.onnx");
    c.genOnnx = model("gen.onnx");
    c.melBasisBin = model("mel_basis.bin");
    c.retrievalBin = retrievalFile();
    c.indexRate = 0.5f;
    c.pitchBackend = backend;
    c.blockMs = blockMs;
    return c;
}

// The signal depends only on the sample index at 16 kHz, so each call with the same length gives
// the same samples. The two sines add up to at most 0.35.
std::vector<float> voice(int samples) {
    std::vector<float> x(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = i / 16000.0;
        x[size_t(i)] = float(0.3 * std::sin(2 * M_PI * (140 + 20 * std::sin(3 * t)) * t) + 0.05 * std::sin(2 * M_PI * 900 * t));
    }
    return x;
}

// One whole block through the stream: args are blockMs and the pitch backend.
void BM_ConvertBlock(benchmark::State& state) {
    auto stream = RvcStream::create(config(double(state.range(0)), uint32_t(state.range(1))));
    // The input holds exactly 64 blocks, so the wrap below happens on a block boundary: after 64
    // pushes the next block would pass the end and reading restarts at 0. The stream itself is not
    // reset there.
    const std::vector<float> input = voice(stream->blockSamples16k() * 64);
    std::vector<float> out(100000);
    size_t at = 0;
    for (auto _ : state) {
        if (at + size_t(stream->blockSamples16k()) > input.size()) at = 0;
        stream->push(input.data() + at, stream->blockSamples16k());
        at += size_t(stream->blockSamples16k());
        // Pulling inside the loop puts the output side in the measured time as well.
        stream->pull(out.data(), int(out.size()));
    }
    // Converting a block has to take less time than the block lasts, so blockMs itself is the
    // limit to read the time against.
    state.counters["deadline_ms"] = state.range(0);
}
BENCHMARK(BM_ConvertBlock)->Args({60, 0})->Args({100, 0})->Args({60, 1})->Args({60, 2})->Args({100, 2})
    ->Unit(benchmark::kMillisecond);

// The stages one block runs, each on its own over the block's analysis window.
void BM_Stage(benchmark::State& state) {
    const double blockMs = double(state.range(0));
    const int stage = int(state.range(1));
    // Stage numbers and backend numbers differ: stage 2 needs backend 1 and stage 3 needs backend
    // 2. The other stages take backend 0, which is the one stage 0 measures.
    RvcStreamConfig c = config(blockMs, stage == 2 ? 1 : stage == 3 ? 2 : 0);
    RvcSession session(c, nullptr);
    session.setReaperWindow(11200);
    // One frame is 10 ms, or 160 samples at 16 kHz. At blockMs 60 this gives 6 frames, a window of
    // 6 * 160 + 24000 = 24960 samples and 30 generator frames; at 100 it gives 10, 25600 and 34.
    const int blockFrames = int(blockMs / 10 + 0.5);
    const int windowSamples = blockFrames * 160 + 24000;
    const int genFrames = blockFrames + 18 + 5 + 1;
    const std::vector<float> window = voice(windowSamples);
    std::vector<float> features, f0, audio;
    // One untimed encoder run supplies the frame count the pitch stages pass on and the features
    // the generator and retrieval stages read.
    const int frames = session.runContentEncoder(window.data(), windowSamples, features);
    // Takes the newest genFrames rows of 768 values, so the encoder must have returned at least
    // that many rows. It is a copy, so stage 1 can overwrite features without touching it.
    std::vector<float> genFeatures(features.end() - genFrames * 768, features.end());
    std::vector<float> genF0(size_t(genFrames), 150.0f), noise(size_t(genFrames) * 192, 0.1f), mean(768);
    std::vector<int64_t> coarse(size_t(genFrames), 40);
    const auto index = session.currentIndex();
    for (auto _ : state) {
        switch (stage) {
            // The three pitch stages share one call because the backend was already chosen in the
            // config.
            case 0: case 2: case 3: session.estimatePitch(window.data(), windowSamples, frames, 0, f0); break;
            case 1: session.runContentEncoder(window.data(), windowSamples, features); break;
            case 4:  // the cache leaves about blockFrames searches per block
                for (int i = 0; i < blockFrames; ++i) index->search(&genFeatures[size_t(i) * 768], mean.data(), 8);
                break;
            case 5: session.runGenerator(genFeatures, genFrames, coarse, genF0, 0, noise, audio); break;
        }
        benchmark::ClobberMemory();
    }
}
// Stage 0 pitch RMVPE, 1 content, 2 pitch FCPE, 3 pitch epoch tracker, 4 retrieval, 5 generator.
BENCHMARK(BM_Stage)->ArgsProduct({{60, 100}, {1, 0, 2, 3, 4, 5}})->Unit(benchmark::kMillisecond);

// The spoken sentence at 16 kHz, made once by espeak-ng and sox.
std::vector<float> sentence() {
    const std::string wav = scratch() + "/sentence.raw";
    if (!std::filesystem::exists(wav)) {
        const std::string cmd = "espeak-ng -v en -s 150 -w " + scratch() + "/sentence.wav "
                                "'The quick brown fox jumps over the lazy dog, and then it rests in the warm sun.' && "
                                "sox " + scratch() + "/sentence.wav -r 16000 -c 1 -b 16 -e signed-integer -t raw " + wav;
        // The && in the command runs sox only if espeak-ng succeeded. A failure of either gives an
        // empty vector, which the caller must check for.
        if (std::system(cmd.c_str()) != 0) return {};
    }
    std::ifstream in(wav, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(raw.size() / 2);
    // The raw file has no header, so its bytes are the samples. An odd last byte would be dropped
    // by the halved size.
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    std::vector<float> x(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) x[i] = pcm[i] / 32768.0f;
    return x;
}

// praat's autocorrelation pitch (10 ms steps, 50-600 Hz) of the same file,
// timed inside praat over `repeats` analyses. Frame i's time is printed with it.
std::vector<float> praatTrack(int repeats, double& msPerRun) {
    const std::string script = scratch() + "/pitch.praat";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before praat reads it. The script removes each pitch object but the last, which it then
    // prints from.
    std::ofstream(script) << "form Track\n sentence wav\n integer repeats\nendform\n"
                             "sound = Read from file: wav$\nstopwatch\nfor i to repeats\n"
                             " selectObject: sound\n p = To Pitch (ac): 0.01, 50, 15, \"no\", 0.03, 0.45, 0.01, 0.35, 0.14, 600\n"
                             " if i < repeats\n  removeObject: p\n endif\nendfor\nt = stopwatch\n"
                             "writeInfoLine: \"ms \", t * 1000 / repeats\nselectObject: p\nn = Get number of frames\n"
                             "for i to n\n at = Get time from frame number: i\n hz = Get value in frame: i, \"Hertz\"\n"
                             " appendInfoLine: at, \" \", hz\nendfor\n";
    // Wraps the raw samples in a WAV header for praat to read. sentence.raw must already exist, so
    // sentence() has to run first.
    const std::string wav16 = scratch() + "/sentence16.wav";
    std::system(("sox -t raw -r 16000 -c 1 -b 16 -e signed-integer " + scratch() + "/sentence.raw " + wav16).c_str());
    FILE* pipe = popen(("praat --run " + script + " " + wav16 + " " + std::to_string(repeats)).c_str(), "r");
    std::vector<std::pair<double, double>> frames;
    char line[256];
    msPerRun = 0;
    while (pipe && fgets(line, sizeof line, pipe)) {
        double a = 0, b = 0;
        // The "ms" line carries the timing and the others a time and a pitch. If only the time
        // parses, b stays 0 and the frame counts as unvoiced, as does one whose pitch is not
        // finite.
        if (std::sscanf(line, "ms %lf", &a) == 1) msPerRun = a;
        else if (std::sscanf(line, "%lf %lf", &a, &b) >= 1) frames.push_back({a, std::isfinite(b) ? b : 0.0});
        else if (std::strstr(line, "undefined")) frames.push_back({std::atof(line), 0.0});
    }
    if (pipe) pclose(pipe);
    // Onto our grid: frame k covers samples 160k..160k+159, centred at (k + 0.5) * 10 ms.
    const size_t ours = sentence().size() / 160;
    std::vector<float> track(ours, 0.0f);
    for (const auto& [time, hz] : frames) {
        // A time of 0.025 s gives 2.5 - 0.5 = 2, the frame covering samples 320 to 479. Times off
        // the grid are dropped, and frames praat gives no value for stay 0, meaning unvoiced.
        const long k = std::lround(time / 0.01 - 0.5);
        if (k >= 0 && size_t(k) < ours) track[size_t(k)] = float(hz);
    }
    return track;
}

void BM_EpochTrackerSentence(benchmark::State& state) {
    const std::vector<float> x = sentence();
    if (x.empty()) {
        state.SkipWithError("espeak-ng or sox missing");
        return;
    }
    ReaperPitchTracker tracker;
    std::vector<float> ours;
    for (auto _ : state) tracker.track(x.data(), int(x.size()), ours);
    double praatMs = 0;
    // Runs after the timed loop, so praat's time stays out of the benchmark's own. Its 20 repeats
    // match the 20 iterations registered below.
    const std::vector<float> reference = praatTrack(20, praatMs);
    int both = 0, agree = 0, voicingSame = 0;
    for (size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
        // Frames unvoiced on both sides count as agreement too. The pitch check below uses only
        // frames voiced in both: against a reference of 150 Hz, values between 142.5 and 157.5 Hz
        // agree.
        voicingSame += (ours[i] > 0) == (reference[i] > 0);
        if (ours[i] > 0 && reference[i] > 0) {
            ++both;
            agree += std::fabs(ours[i] / reference[i] - 1.0f) < 0.05f;
        }
    }
    state.counters["audio_s"] = double(x.size()) / 16000.0;
    state.counters["praat_ms"] = praatMs;
    state.counters["voicing_agree_pct"] = ours.empty() ? 0 : 100.0 * voicingSame / double(ours.size());
    state.counters["f0_within5pct_pct"] = both ? 100.0 * agree / both : 0;
    state.counters["both_voiced_frames"] = both;
    state.counters["ours_voiced"] = double(std::count_if(ours.begin(), ours.end(), [](float v) { return v > 0; }));
    state.counters["praat_voiced"] = double(std::count_if(reference.begin(), reference.end(), [](float v) { return v > 0; }));
}
BENCHMARK(BM_EpochTrackerSentence)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
