// Which instruction-set variant the detector's kernels run (see vad/simd.h).
#pragma once

namespace vad {

// `automatic` takes AVX2 when the processor and the operating system support
// it; `portable` is what a processor without it runs, there for tests and
// comparisons. Both give the same bits.
enum class VectorWidth { automatic, portable };

// Whether `automatic` runs the AVX2 variant on this machine.
bool avx2_in_use();

}  // namespace vad
