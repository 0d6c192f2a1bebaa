/* The host side of the RNNoise module: its two imports, the per-thread trap
   target, and RNNoise's C interface over one module instance per state. */
#include <math.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "rnnoise.h"
#include "rnnoise_exports.h"
#include "rnnoise_wasm.h"

enum { kFrameSize = 480 };
static const uint32_t kPageBytes = 65536;
/* What the runtime reserves for a module's memory: every address a 32-bit
   index plus a 32-bit offset can reach, so no access needs a bounds check. */
static const size_t kReservedBytes = (size_t)0x200000000ull;

struct RNNOISE_IMPORT_INSTANCE {
    Z_rnnoise_instance_t* module;
};

struct DenoiseState {
    Z_rnnoise_instance_t module;
    struct RNNOISE_IMPORT_INSTANCE host;
    uint32_t state, in, out; /* addresses inside the module's memory */
    int broken;
};

static _Thread_local jmp_buf* trap_target;

void vocari_rnnoise_trap(wasm_rt_trap_t code) {
    /* Every entry into the module sets a target first; a trap without one
       would be a call from outside this file, which cannot happen. */
    if (!trap_target) abort();
    longjmp(*trap_target, code == WASM_RT_TRAP_NONE ? -1 : (int)code);
}

static wasm_rt_memory_t* memory_of(Z_rnnoise_instance_t* module) { return RNNOISE_EXPORT_memory(module); }

u32 RNNOISE_IMPORT_emscripten_resize_heap(struct RNNOISE_IMPORT_INSTANCE* host, u32 requested) {
    wasm_rt_memory_t* memory = memory_of(host->module);
    const uint64_t pages = ((uint64_t)requested + kPageBytes - 1) / kPageBytes;
    if (pages <= memory->pages) return 1;
    if (pages > memory->max_pages) return 0;
    return wasm_rt_grow_memory(memory, (uint32_t)(pages - memory->pages)) != (uint32_t)-1;
}

void RNNOISE_IMPORT_emscripten_memcpy_big(struct RNNOISE_IMPORT_INSTANCE* host, u32 dest, u32 src, u32 count) {
    wasm_rt_memory_t* memory = memory_of(host->module);
    if ((uint64_t)dest + count > memory->size || (uint64_t)src + count > memory->size) wasm_rt_trap(WASM_RT_TRAP_OOB);
    memmove(memory->data + dest, memory->data + src, count);
}

static pthread_once_t runtime_once = PTHREAD_ONCE_INIT;

static void init_runtime(void) {
    wasm_rt_init();
    Z_rnnoise_init_module();
}

int rnnoise_get_frame_size(void) {
    /* This build exports no query; its frames are fixed at 10 ms of 48 kHz. */
    return kFrameSize;
}

/* Runs the module's set-up; 0 when it trapped or could not allocate. */
static int start_module(DenoiseState* st) {
    jmp_buf target;
    jmp_buf* saved = trap_target;
    volatile int ok = 0;
    trap_target = &target;
    if (setjmp(target) == 0) {
        RNNOISE_EXPORT___wasm_call_ctors(&st->module);
        st->state = RNNOISE_EXPORT_rnnoise_create(&st->module, 0);
        st->in = RNNOISE_EXPORT_malloc(&st->module, kFrameSize * sizeof(float));
        st->out = RNNOISE_EXPORT_malloc(&st->module, kFrameSize * sizeof(float));
        ok = st->state != 0 && st->in != 0 && st->out != 0;
    }
    trap_target = saved;
    return ok;
}

/* The runtime aborts when it cannot reserve a module's memory; asking first
   turns that into a refusal (a process whose address space is capped). */
static int reservation_possible(void) {
    void* probe = mmap(NULL, kReservedBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return 0;
    munmap(probe, kReservedBytes);
    return 1;
}

/* The runtime would unmap only the pages in use, leaving the rest of the
   reservation to a second unmap; a block another thread mapped into the hole
   in between would then be unmapped under it. The runtime is given nothing
   to unmap, and the whole reservation goes at once. */
static void free_module(Z_rnnoise_instance_t* module) {
    wasm_rt_memory_t* memory = memory_of(module);
    uint8_t* base = memory->data;
    memory->size = 0;
    Z_rnnoise_free(module);
    if (base) munmap(base, kReservedBytes);
}

DenoiseState* rnnoise_create(RNNModel* model) {
    if (model) return NULL;
    if (!reservation_possible()) return NULL;
    pthread_once(&runtime_once, init_runtime);
    DenoiseState* st = calloc(1, sizeof *st);
    if (!st) return NULL;
    st->host.module = &st->module;
    Z_rnnoise_instantiate(&st->module, &st->host);
    if (!memory_of(&st->module)->data || !start_module(st)) {
        free_module(&st->module);
        free(st);
        return NULL;
    }
    return st;
}

void rnnoise_destroy(DenoiseState* st) {
    if (!st) return;
    /* The whole instance goes, so the module's own free is not needed. */
    free_module(&st->module);
    free(st);
}

float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
    if (!st || st->broken) {
        memset(out, 0, kFrameSize * sizeof(float));
        return 0.0f;
    }
    float clean[kFrameSize];
    for (int i = 0; i < kFrameSize; ++i) {
        const float x = in[i];
        clean[i] = !isfinite(x) ? 0.0f : x > 32768.0f ? 32768.0f : x < -32768.0f ? -32768.0f : x;
    }
    wasm_rt_memory_t* memory = memory_of(&st->module);
    memcpy(memory->data + st->in, clean, sizeof clean);

    jmp_buf target;
    jmp_buf* saved = trap_target;
    volatile float vad = 0.0f;
    trap_target = &target;
    if (setjmp(target) == 0) {
        vad = RNNOISE_EXPORT_rnnoise_process_frame(&st->module, st->state, st->out, st->in);
    } else {
        st->broken = 1;
    }
    trap_target = saved;
    if (st->broken) {
        memset(out, 0, kFrameSize * sizeof(float));
        return 0.0f;
    }
    memcpy(out, memory_of(&st->module)->data + st->out, kFrameSize * sizeof(float));
    return vad;
}
