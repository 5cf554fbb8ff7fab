// The detector's kernels in two variants from one source: portable code (on
// x86-64, SSE with four lanes) and AVX2 with eight lanes, the latter compiled
// only inside functions marked for AVX2 and run only after a run-time check.
// No shared inline code is compiled for AVX2, so no AVX2 instruction can reach
// a processor without it.
//
// A kernel body is written once over the vector type `Vec` (v4 or v8, GCC's
// vector extensions), forced inline into one plain function and one marked
// function. The marked functions are not also marked for FMA: without fused
// instructions the compiler cannot contract a product and a sum into one
// rounding, so both variants do exactly the same arithmetic, lane for lane, and
// give the same bits.
//
// For the kernels' own source files only: it switches off a warning.
#pragma once

#include <cstdint>

#include "vad/vector_width.h"

#define TALVERN_ALWAYS_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
#define TALVERN_HAVE_AVX2_VARIANT 1
#define TALVERN_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace vad {

inline bool use_avx2(VectorWidth width) { return width == VectorWidth::automatic && avx2_in_use(); }

namespace simd {

// Helpers over 8-lane vectors are compiled as plain functions but only ever
// forced inline into AVX2 functions, so no 8-lane value crosses a call: the
// warning about their calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));
typedef std::int32_t v4i __attribute__((vector_size(16)));
typedef std::int32_t v8i __attribute__((vector_size(32)));
// Unaligned forms that may alias float arrays, for loads and stores.
typedef float v4_unaligned __attribute__((vector_size(16), aligned(4), may_alias));
typedef float v8_unaligned __attribute__((vector_size(32), aligned(4), may_alias));

template <typename Vec>
struct Lanes;
template <>
struct Lanes<v4> {
    static constexpr int count = 4;
    using unaligned = v4_unaligned;
    using integer = v4i;
};
template <>
struct Lanes<v8> {
    static constexpr int count = 8;
    using unaligned = v8_unaligned;
    using integer = v8i;
};

template <typename Vec>
TALVERN_ALWAYS_INLINE Vec load(const float* p) {
    return *reinterpret_cast<const typename Lanes<Vec>::unaligned*>(p);
}

template <typename Vec>
TALVERN_ALWAYS_INLINE void store(float* p, Vec v) {
    *reinterpret_cast<typename Lanes<Vec>::unaligned*>(p) = v;
}

}  // namespace simd
}  // namespace vad
