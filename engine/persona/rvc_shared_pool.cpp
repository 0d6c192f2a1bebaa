#include "engine/persona/rvc_shared_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "engine/base/console_line.h"
#include "engine/base/text_env.h"
#include "engine/persona/ai_runtime_loader.h"
#include "engine/persona/matrix_file.h"
#include "engine/persona/model_file_open.h"
#include "engine/persona/ort_run.h"
#include "engine/persona/ort_status.h"
#include "engine/persona/pitch_math.h"
#include "platform/win/fault.h"
#include "platform/win/onnx_runtime_imports.h"
#include "platform/win/process_affinity.h"

namespace {

// The processors the engine was given (a taskset, a container), at least one.
int usableProcessors() {
    DWORD_PTR processMask = 0, systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
    return std::max(1, std::popcount(processMask));
}

// Left to itself the runtime starts one thread per core of the machine and
// pins each to its core, outside any set of processors the engine was
// started on; a count it is given it neither pins nor exceeds. So unless
// VOCARI_ORT_INTRAOP names one, the count is the processors the engine may use.
int intraOpThreads() {
    const char* value = std::getenv("VOCARI_ORT_INTRAOP");
    int threads = 0;
    for (const char* p = value ? value : ""; *p >= '0' && *p <= '9'; ++p) threads = threads * 10 + (*p - '0');
    return threads > 0 ? threads : usableProcessors();
}

// Runs the content encoder of the pool over `samples` zeros and drops the answer.
void runSharedEncoder(RvcSharedPool& pool, int samples) {
    std::vector<float> silence(size_t(samples), 0.0f);
    const int64_t shape[3] = {1, 1, samples};
    OrtValues inputs(pool.api);
    inputs.addFloat(pool.memoryInfo, silence.data(), shape, 3);
    const char* names[] = {"source"};
    runModel(pool.api, pool.contentSession, names, inputs, "embed");
}

// The line of its own that names a mel basis the build refused, once it was
// opened: its size, and its shape when only the shape was wrong.
std::string refusedMelBasisLine(const std::string& path, const MatrixRead& mel) {
    std::string line = "[RvcSharedPool] mel basis refused: " + shownWithSize(path, mel);
    if (mel.outcome == MatrixRead::otherShape)
        line += ", a " + std::to_string(mel.rows) + "x" + std::to_string(mel.cols) + " matrix";
    return line;
}

// The shape is judged from the header before anything is reserved for the
// values. A file that is refused says why on its own lines; the build's
// reason is only the shape it needs, in the words a client may match.
void readMelBasis(const std::string& path, std::vector<float>& melBasis) {
    const MatrixRead mel = readMatrixFile(path, {kMelBands, kMelBins}, melBasis);
    if (mel) return;
    // A read stopped by the worker is no fault of the file: it is passed on as it is.
    if (mel.outcome == MatrixRead::stopped) throw std::runtime_error(mel.failure);
    if (!mel.failure.empty()) printErrLine(mel.failure);
    if (mel.opened) printErrLine(refusedMelBasisLine(path, mel));
    throw std::runtime_error("mel_basis must be " + std::to_string(kMelBands) + "x" + std::to_string(kMelBins));
}

// The runtime allows one environment with its default logger in a process at
// a time, and a voice's recovery builds a pool while the one it replaces may
// still be let go on another thread, where its release raced the new build's
// creation. Every pool shares one environment, made at the first build and
// kept for the life of the process, as the runtime once loaded is.
OrtEnv* processOrtEnv(const OrtApi* api) {
    static std::mutex& envMutex = *new std::mutex;
    static OrtEnv* env = nullptr;
    std::lock_guard<std::mutex> lock(envMutex);
    if (!env) ortCheck(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "vocari-rvc", &env));
    return env;
}

}  // namespace

OrtSession* createPoolSession(RvcSharedPool& pool, const std::string& path) {
    // The runtime is handed the model's bytes, never its path: its own open
    // would wait for ever on a path that became a FIFO after the request's check.
    const ModelBytes model = readModelFileBytes(path);
    OrtSession* session = nullptr;
    ortCheck(pool.api,
             pool.api->CreateSessionFromArray(pool.env, model.data.get(), model.size, pool.options, &session));
    return session;
}

RvcSharedPool::RvcSharedPool(const RvcSharedPoolConfig& config) : useDirectML(config.useDirectML) {
    loadAiRuntime();
    api = ortApi();
    try {
        build(config);
    } catch (...) {
        release();
        throw;
    }
}

void RvcSharedPool::build(const RvcSharedPoolConfig& config) {
    env = processOrtEnv(api);
    ortCheck(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memoryInfo));
    gateOff = std::getenv("VOCARI_66_NOGATE") != nullptr;
    ortCheck(api, api->CreateSessionOptions(&options));
    ortCheck(api, api->SetIntraOpNumThreads(options, intraOpThreads()));
    if (useDirectML) {
        ortCheck(api, api->DisableMemPattern(options));
        ortCheck(api, api->SetSessionExecutionMode(options, ORT_SEQUENTIAL));
        ortCheck(api, delayLoadedAppendDirectML(options, 0));
    }
    contentOnnx = config.contentOnnx;
    contentSession = createPoolSession(*this, contentOnnx);
    readMelBasis(config.melBasisBin, melBasis);
    runSharedEncoder(*this, 16000);  // nobody else holds the pool yet: no gate
}

void RvcSharedPool::release() noexcept {
    if (!api) return;
    if (contentSession) api->ReleaseSession(contentSession);
    if (options) api->ReleaseSessionOptions(options);
    if (memoryInfo) api->ReleaseMemoryInfo(memoryInfo);
    contentSession = nullptr;
    options = nullptr;
    memoryInfo = nullptr;
    env = nullptr;
}

RvcSharedPool::~RvcSharedPool() { release(); }

std::shared_ptr<RvcSharedPool> makeRvcSharedPool(const RvcSharedPoolConfig& config) {
    return std::make_shared<RvcSharedPool>(config);
}

RunGateHold::RunGateHold(RvcSharedPool* pool) {
    if (!pool || pool->gateOff) return;
    pool->gate.enterShared();
    held = pool;
    ++threadRunHolds();
}

RunGateHold::~RunGateHold() {
    if (!held) return;
    uint32_t& holds = threadRunHolds();
    // A hold already given back by releaseThreadRunHolds must not leave twice.
    if (holds == 0) return;
    --holds;
    held->gate.leaveShared();
}

void releaseThreadRunHolds(RvcSharedPool* pool) {
    if (!pool) return;
    uint32_t& holds = threadRunHolds();
    for (; holds > 0; --holds) pool->gate.leaveShared();
}

bool poolCanary(const std::shared_ptr<RvcSharedPool>& pool) {
    if (!pool) return false;
    try {
        RunGateHold hold(pool.get());
        std::lock_guard<std::mutex> lock(pool->poolMutex);
        runSharedEncoder(*pool, 1600);
        return true;
    } catch (...) {
        return false;
    }
}
