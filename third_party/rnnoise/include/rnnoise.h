/* RNNoise's own C interface, served by the library compiled from its
   WebAssembly build. Each state owns a whole module instance, so states never
   share memory and two threads may each run their own state at once; one state
   must not be used by two threads at the same time. */
#ifndef VOCARI_RNNOISE_H
#define VOCARI_RNNOISE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DenoiseState DenoiseState;
typedef struct RNNModel RNNModel;

/* Samples per frame: 10 ms at 48000 Hz. */
int rnnoise_get_frame_size(void);

/* model must be NULL (the built-in model). NULL when the module cannot be
   instantiated. Allocates; never call it on a real-time thread. */
DenoiseState* rnnoise_create(RNNModel* model);
void rnnoise_destroy(DenoiseState* st);

/* Denoises one frame of rnnoise_get_frame_size() samples in the 16-bit scale
   (+-32768 full scale) and returns the probability that it held voice. Input
   that is not finite is read as 0 and the rest is clamped to +-32768, since one
   NaN would poison the model's state for good. A trap inside the module leaves
   the state silent (zeros out, probability 0) for the rest of its life.
   Neither allocates nor locks. */
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in);

#ifdef __cplusplus
}
#endif

#endif
