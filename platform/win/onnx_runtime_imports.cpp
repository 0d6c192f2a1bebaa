/*
 * Finds functions by name in libraries the process has already loaded and calls them through typed
 * pointers. The accelerator call makes a device first and then appends the CPU provider to the
 * session options; its failures become statuses created through the bound runtime.
 */
#include "platform/win/onnx_runtime_imports.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "platform/sim/sim_machine.h"
#include "platform/win/library_load.h"
#include "platform/win/module.h"
#include "platform/win/text.h"

namespace {

using GetApiBaseFn = const OrtApiBase* (*)();
using AppendCpuFn = OrtStatus* (*)(OrtSessionOptions*, int useArena);
using CreateDeviceFn = int (*)(int device);

// The symbol `name` of the loaded library whose file name is `file`.
void* boundSymbol(const char16_t* file, const char* name) {
    HMODULE module = GetModuleHandleW(file);
    if (!module) return nullptr;
    WCHAR path[4096];
    const DWORD length = GetModuleFileNameW(module, path, 4096);
    // A length equal to the buffer size means the path was cut short, and a cut path would name
    // another file.
    if (length == 0 || length >= 4096) return nullptr;
    const int need = WideCharToMultiByte(CP_ACP, 0, path, int(length), nullptr, 0, nullptr, nullptr);
    std::string bytes(size_t(need), '\0');
    WideCharToMultiByte(CP_ACP, 0, path, int(length), bytes.data(), need, nullptr, nullptr);
    // RTLD_NOLOAD yields a handle only for a library already loaded; dlsym needs that handle
    // because a module handle is a load address.
    void* lib = ::dlopen(bytes.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return nullptr;
    void* symbol = ::dlsym(lib, name);
    ::dlclose(lib);  // the reference the lookup took; the loader's stays
    return symbol;
}

OrtStatus* failure(const char* message) {
    const OrtApiBase* base = delayLoadedOrtGetApiBase();
    const OrtApi* api = base ? base->GetApi(23) : nullptr;
    return api ? api->CreateStatus(ORT_FAIL, message) : nullptr;
}

}  // namespace

const OrtApiBase* delayLoadedOrtGetApiBase() {
    // Only a successful lookup is cached, so a call made before the runtime is loaded returns null
    // and a later one can still bind.
    static std::atomic<GetApiBaseFn> bound{nullptr};
    GetApiBaseFn fn = bound.load(std::memory_order_acquire);
    if (!fn) {
        fn = reinterpret_cast<GetApiBaseFn>(boundSymbol(u"onnxruntime.dll", "OrtGetApiBase"));
        if (!fn) return nullptr;
        bound.store(fn, std::memory_order_release);
    }
    return fn();
}

OrtStatus* delayLoadedAppendDirectML(OrtSessionOptions* options, int device) {
    auto createDevice = reinterpret_cast<CreateDeviceFn>(boundSymbol(u"DirectML.dll", "DMLCreateDevice"));
    if (!createDevice) return failure("DirectML.dll is not loaded");
    // An injected fault is checked first and skips the device call; otherwise zero from the call
    // means success.
    if (FAILED(SimMachine::current()->faults().check("DMLCreateDevice", "")) || createDevice(device) != 0)
        return failure("DMLCreateDevice failed: no DirectML device on this adapter");
    auto appendCpu = reinterpret_cast<AppendCpuFn>(boundSymbol(u"onnxruntime.dll", "OrtSessionOptionsAppendExecutionProvider_CPU"));
    if (!appendCpu) return failure("the runtime has no execution provider for the device");
    return appendCpu(options, 1);
}
