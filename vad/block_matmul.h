// Dense products for the speech network's blocks of windows, without heap
// allocation per product (a general matrix library takes fresh working memory
// for every large product, and on machines where fresh pages are expensive that
// doubled the network's time).
//
// Every element of a product is summed in the plain order: starting from zero,
// a[i][0]*b[0] + a[i][1]*b[1] + ... one rounding for each product and each sum,
// never fused. Whichever variant runs (portable, or 8-wide AVX2 where the
// processor has it), the values are the same bit for bit; the variants differ
// only in how many rows they carry at once.
#pragma once

#include <cstddef>
#include <vector>

#include "vad/vector_width.h"

namespace vad {

// A weight matrix stored for the products: column by column, each column's
// rows padded with zeros to a multiple of 16.
class PackedMatrix {
public:
    PackedMatrix() = default;
    // From `rows` x `cols` values stored row after row.
    PackedMatrix(const float* row_major, int rows, int cols);

    int rows() const { return rows_; }
    int padded_rows() const { return padded_rows_; }
    int cols() const { return cols_; }
    const float* data() const { return data_.data(); }

private:
    int rows_ = 0, padded_rows_ = 0, cols_ = 0;
    std::vector<float> data_;
};

// c = a * b, where b holds `n` columns of a.cols() values, column j at
// b + j * ldb, and c receives a.padded_rows() values per column, column j at
// c + j * ldc (the padding rows come out zero).
void multiply(const PackedMatrix& a, const float* b, std::size_t ldb, std::size_t n, float* c, std::size_t ldc,
              VectorWidth width = VectorWidth::automatic);

}  // namespace vad
