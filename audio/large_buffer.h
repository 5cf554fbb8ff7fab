// Room for a large sample buffer, backed by huge pages where the kernel offers them.
//
// Touching a fresh buffer of hundreds of megabytes costs one page fault per
// 4 KiB page, which on many machines takes longer than decoding the audio
// that fills it. Asking for transparent huge pages on the reserved range cuts
// that to one fault per 2 MiB. Where huge pages are unavailable this is a
// plain reserve().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace audio {

template <typename T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (bytes < 4 * kHuge) return;
    // Only whole huge pages inside the allocation; a refusal changes nothing.
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace audio
