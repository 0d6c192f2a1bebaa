/* Where a trap inside the RNNoise module goes: back to the call on the same
   thread that raised it (the runtime's default jumps to one global buffer). */
#pragma once
#include "wasm-rt.h"
WASM_RT_NO_RETURN void vocari_rnnoise_trap(wasm_rt_trap_t code);
