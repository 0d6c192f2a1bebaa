#pragma once
// Marks a hot loop to be built twice, plain and for AVX2, with the choice made
// at load time: the product runs on machines without AVX2 too. GCC only, since
// Clang does not resolve clones of a function declared in a header without
// the mark. Sanitizer builds keep one version: their run-time is not ready
// when the load-time choice runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VOCARI_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VOCARI_AVX2_CLONES
#endif
