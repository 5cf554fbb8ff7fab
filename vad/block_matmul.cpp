#include "vad/block_matmul.h"

#include "vad/simd.h"

namespace vad {

namespace {

using simd::Lanes;
using simd::v4;
using simd::v8;

// Rows [0, V x lanes) of `Cn` columns of the product. Each vector lane keeps
// one output element and adds the products in the order of k, so the result
// does not depend on the vector type, V or Cn.
template <typename Vec, int V, int Cn>
TALVERN_ALWAYS_INLINE void tile(const float* a, std::size_t lda, std::size_t depth, const float* b, std::size_t ldb,
                                float* c, std::size_t ldc) {
    constexpr int kLanes = Lanes<Vec>::count;
    Vec acc[V][Cn];
    for (int v = 0; v < V; ++v)
        for (int j = 0; j < Cn; ++j) acc[v][j] = Vec{};
    for (std::size_t k = 0; k < depth; ++k) {
        const float* ak = a + k * lda;
        Vec av[V];
        for (int v = 0; v < V; ++v) av[v] = simd::load<Vec>(ak + kLanes * v);
        for (int j = 0; j < Cn; ++j) {
            const float bj = b[j * ldb + k];
            for (int v = 0; v < V; ++v) acc[v][j] += av[v] * bj;
        }
    }
    for (int j = 0; j < Cn; ++j)
        for (int v = 0; v < V; ++v) simd::store(c + j * ldc + kLanes * v, acc[v][j]);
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

#if defined(TALVERN_HAVE_AVX2_VARIANT)
TALVERN_TARGET_AVX2 void multiply_avx2(const float* a, std::size_t rows, std::size_t depth, const float* b,
                                       std::size_t ldb, std::size_t n, float* c, std::size_t ldc) {
    multiply_body<v8>(a, rows, depth, b, ldb, n, c, ldc);
}
#endif

}  // namespace

PackedMatrix::PackedMatrix(const float* row_major, int rows, int cols)
    : rows_(rows), padded_rows_((rows + 15) / 16 * 16), cols_(cols),
      data_(static_cast<std::size_t>(padded_rows_) * static_cast<std::size_t>(cols), 0.0f) {
    for (int r = 0; r < rows; ++r)
        for (int col = 0; col < cols; ++col)
            data_[static_cast<std::size_t>(col) * padded_rows_ + r] = row_major[static_cast<std::size_t>(r) * cols + col];
}

void multiply(const PackedMatrix& a, const float* b, std::size_t ldb, std::size_t n, float* c, std::size_t ldc,
              VectorWidth width) {
    const auto rows = static_cast<std::size_t>(a.padded_rows());
    const auto depth = static_cast<std::size_t>(a.cols());
#if defined(TALVERN_HAVE_AVX2_VARIANT)
    if (use_avx2(width)) {
        multiply_avx2(a.data(), rows, depth, b, ldb, n, c, ldc);
        return;
    }
#else
    (void)width;
#endif
    multiply_portable(a.data(), rows, depth, b, ldb, n, c, ldc);
}

}  // namespace vad
