#pragma once
// What every AI voice of the engine shares: one runtime environment and options
// object, a content encoder kept warm, the mel basis and the run gate that
// keeps model runs and model teardown apart.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/persona/run_gate.h"
#include "onnxruntime_c_api.h"

struct RvcSharedPoolConfig {
    std::string contentOnnx;
    std::string melBasisBin;
    bool useDirectML = true;
};

class RvcSharedPool {
public:
    // Loads the runtime and builds everything or raises: the runtime's message,
    // the loader's, or "mel_basis must be 128x513" after the lines that name
    // the refused file.
    explicit RvcSharedPool(const RvcSharedPoolConfig& config);
    ~RvcSharedPool();
    RvcSharedPool(const RvcSharedPool&) = delete;
    RvcSharedPool& operator=(const RvcSharedPool&) = delete;

    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;  // the process's one environment, never released
    OrtMemoryInfo* memoryInfo = nullptr;
    std::mutex poolMutex;  // runs of the shared content encoder
    bool useDirectML = true;
    OrtSession* contentSession = nullptr;
    OrtSessionOptions* options = nullptr;
    std::string contentOnnx;
    std::vector<float> melBasis;  // kMelBands rows of kMelBins (pitch_math.h)
    RunGate gate;
    bool gateOff = false;  // VOCARI_66_NOGATE

private:
    void build(const RvcSharedPoolConfig& config);
    void release() noexcept;
};

std::shared_ptr<RvcSharedPool> makeRvcSharedPool(const RvcSharedPoolConfig& config);

// One shared hold on a pool's gate for a model run or a session build; empty
// without a pool or with the gate switched off.
class RunGateHold {
public:
    explicit RunGateHold(RvcSharedPool* pool);
    ~RunGateHold();
    RunGateHold(const RunGateHold&) = delete;
    RunGateHold& operator=(const RunGateHold&) = delete;

private:
    RvcSharedPool* held = nullptr;
};

// Gives back every hold the calling thread still counts, on this pool's gate.
void releaseThreadRunHolds(RvcSharedPool* pool);
// Whether the pool still runs its content encoder; never prints.
bool poolCanary(const std::shared_ptr<RvcSharedPool>& pool);
// An OrtSession from a model file with the pool's environment and options.
OrtSession* createPoolSession(RvcSharedPool& pool, const std::string& path);
