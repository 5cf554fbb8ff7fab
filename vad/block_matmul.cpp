// The products are written once, with GCC's vector extensions, and compiled
// twice: as portable code (on x86-64, two SSE operations per 8-wide vector) and,
// inside a function marked for AVX2, as 8-wide AVX2. Only that function is
// compiled for AVX2, so no shared inline code can carry AVX2 instructions onto
// a processor without them; it runs only after a run-time check.
//
// The AVX2 variant is not also marked for FMA: without fused instructions the
// compiler cannot contract a product and a sum into one rounding, which keeps
// both variants on exactly the same arithmetic.
#include "vad/block_matmul.h"

#include <cstdint>

namespace vad {

namespace {

// Four and eight lanes, with unaligned, aliasing forms for loads and stores.
typedef float v4 __attribute__((vector_size(16)));
typedef float v4_unaligned __attribute__((vector_size(16), aligned(4), may_alias));
typedef float v8 __attribute__((vector_size(32)));
typedef float v8_unaligned __attribute__((vector_size(32), aligned(4), may_alias));

template <typename Vec>
struct Lanes;
template <>
struct Lanes<v4> {
    static constexpr int count = 4;
    using unaligned = v4_unaligned;
};
template <>
struct Lanes<v8> {
    static constexpr int count = 8;
    using unaligned = v8_unaligned;
};

#define TALVERN_ALWAYS_INLINE inline __attribute__((always_inline))

// Rows [0, V x lanes) of `Cn` columns of the product. Each vector lane keeps
// one output element and adds the products in the order of k, so the result
// does not depend on the vector type, V or Cn.
template <typename Vec, int V, int Cn>
TALVERN_ALWAYS_INLINE void tile(const float* a, std::size_t lda, std::size_t depth, const float* b, std::size_t ldb,
                                float* c, std::size_t ldc) {
    using Unaligned = typename Lanes<Vec>::unaligned;
    constexpr int kLanes = Lanes<Vec>::count;
    Vec acc[V][Cn];
    for (int v = 0; v < V; ++v)
        for (int j = 0; j < Cn; ++j) acc[v][j] = Vec{};
    for (std::size_t k = 0; k < depth; ++k) {
        const float* ak = a + k * lda;
        Vec av[V];
        for (int v = 0; v < V; ++v) av[v] = *reinterpret_cast<const Unaligned*>(ak + kLanes * v);
        for (int j = 0; j < Cn; ++j) {
            const float bj = b[j * ldb + k];
            for (int v = 0; v < V; ++v) acc[v][j] += av[v] * bj;
        }
    }
    for (int j = 0; j < Cn; ++j)
        for (int v = 0; v < V; ++v) *reinterpret_cast<Unaligned*>(c + j * ldc + kLanes * v) = acc[v][j];
}

// The whole product in tiles of 2 vectors of rows by 6 columns (12
// accumulators, which with the loads fit the 16 vector registers); a row panel
// of `a` stays in the first-level cache while the columns of `b` pass by.
// `rows` must be a multiple of twice the lane count.
template <typename Vec>
TALVERN_ALWAYS_INLINE void multiply_body(const float* a, std::size_t rows, std::size_t depth, const float* b,
                                         std::size_t ldb, std::size_t n, float* c, std::size_t ldc) {
    constexpr int V = 2;
    constexpr std::size_t kRows = V * Lanes<Vec>::count, kCols = 6;
    for (std::size_t i = 0; i < rows; i += kRows) {
        std::size_t j = 0;
        for (; j + kCols <= n; j += kCols)
            tile<Vec, V, kCols>(a + i, rows, depth, b + j * ldb, ldb, c + j * ldc + i, ldc);
        const float* bj = b + j * ldb;
        float* cj = c + j * ldc + i;
        switch (n - j) {
            case 1: tile<Vec, V, 1>(a + i, rows, depth, bj, ldb, cj, ldc); break;
            case 2: tile<Vec, V, 2>(a + i, rows, depth, bj, ldb, cj, ldc); break;
            case 3: tile<Vec, V, 3>(a + i, rows, depth, bj, ldb, cj, ldc); break;
            case 4: tile<Vec, V, 4>(a + i, rows, depth, bj, ldb, cj, ldc); break;
            case 5: tile<Vec, V, 5>(a + i, rows, depth, bj, ldb, cj, ldc); break;
            default: break;
        }
    }
}

// Four lanes: SSE on x86-64, whatever the target's 16-byte vectors are elsewhere.
void multiply_portable(const float* a, std::size_t rows, std::size_t depth, const float* b, std::size_t ldb,
                       std::size_t n, float* c, std::size_t ldc) {
    multiply_body<v4>(a, rows, depth, b, ldb, n, c, ldc);
}

#if defined(__x86_64__) || defined(__i386__)
#define TALVERN_HAVE_AVX2_VARIANT 1
__attribute__((target("avx2"))) void multiply_avx2(const float* a, std::size_t rows, std::size_t depth,
                                                   const float* b, std::size_t ldb, std::size_t n, float* c,
                                                   std::size_t ldc) {
    multiply_body<v8>(a, rows, depth, b, ldb, n, c, ldc);
}
#endif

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

PackedMatrix::PackedMatrix(const float* row_major, int rows, int cols)
    : rows_(rows), padded_rows_((rows + 15) / 16 * 16), cols_(cols),
      data_(static_cast<std::size_t>(padded_rows_) * static_cast<std::size_t>(cols), 0.0f) {
    for (int r = 0; r < rows; ++r)
        for (int col = 0; col < cols; ++col)
            data_[static_cast<std::size_t>(col) * padded_rows_ + r] = row_major[static_cast<std::size_t>(r) * cols + col];
}

bool avx2_in_use() {
    static const bool available = detect_avx2();
    return available;
}

void multiply(const PackedMatrix& a, const float* b, std::size_t ldb, std::size_t n, float* c, std::size_t ldc,
              VectorWidth width) {
    const auto rows = static_cast<std::size_t>(a.padded_rows());
    const auto depth = static_cast<std::size_t>(a.cols());
#if defined(TALVERN_HAVE_AVX2_VARIANT)
    if (width == VectorWidth::automatic && avx2_in_use()) {
        multiply_avx2(a.data(), rows, depth, b, ldb, n, c, ldc);
        return;
    }
#endif
    (void)width;
    multiply_portable(a.data(), rows, depth, b, ldb, n, c, ldc);
}

}  // namespace vad
