#include "vad/simd.h"

namespace vad {

namespace {

bool detect_avx2() {
#if defined(TALVERN_HAVE_AVX2_VARIANT)
    __builtin_cpu_init();
    // The check covers the operating system's support for the wide registers too.
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

bool avx2_in_use() {
    static const bool available = detect_avx2();
    return available;
}

}  // namespace vad
