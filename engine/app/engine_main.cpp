// vocari-engine: the engine, or one of its worker children when started with a worker option.
#include "engine/app/crash_handlers.h"
#include "engine/app/engine_process.h"
#include "engine/app/worker_dispatch.h"

int main(int argc, char** argv) {
    installCrashHandlers();
    const int workerResult = dispatchWorkerMode(argc, argv);
    if (workerResult != kNotAWorker) return workerResult;
    return runEngine(argc, argv);
}
