// The network's dense products against the plain definition: every element is
// the sum of its products in order, from zero, rounded step by step. Both
// variants must give exactly that, whatever the shape (rows that are not a
// multiple of the tile, any number of columns).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vad/block_matmul.h"

namespace {

float plain_sum(const std::vector<float>& a, const std::vector<float>& b, int i, int j, int depth) {
    float acc = 0.0f;
    for (int k = 0; k < depth; ++k) {
        volatile float product = a[static_cast<std::size_t>(i) * depth + k] * b[static_cast<std::size_t>(j) * depth + k];
        acc = acc + product;  // a separate rounding, as in the products under test
    }
    return acc;
}

TEST(BlockMatmul, EveryElementIsThePlainSumOfItsProductsInOrder) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const int rows : {1, 15, 16, 17, 258})
        for (const int depth : {1, 7, 256})
            for (const int n : {1, 2, 5, 6, 7, 12, 13}) {
                SCOPED_TRACE(testing::Message() << rows << " x " << depth << " times " << n << " columns");
                std::vector<float> a(static_cast<std::size_t>(rows) * depth), b(static_cast<std::size_t>(depth) * n);
                for (auto& x : a) x = value(random);
                for (auto& x : b) x = value(random);
                const vad::PackedMatrix packed(a.data(), rows, depth);
                ASSERT_EQ(packed.padded_rows() % 16, 0);
                ASSERT_GE(packed.padded_rows(), rows);
                const std::size_t ldc = static_cast<std::size_t>(packed.padded_rows()) + 3;  // room between columns
                for (const auto width : {vad::VectorWidth::automatic, vad::VectorWidth::portable}) {
                    std::vector<float> c(ldc * n, -99.0f);
                    vad::multiply(packed, b.data(), static_cast<std::size_t>(depth), static_cast<std::size_t>(n),
                                  c.data(), ldc, width);
                    for (int j = 0; j < n; ++j) {
                        for (int i = 0; i < rows; ++i)
                            ASSERT_EQ(c[j * ldc + i], plain_sum(a, b, i, j, depth)) << i << ", " << j;
                        for (int i = rows; i < packed.padded_rows(); ++i) ASSERT_EQ(c[j * ldc + i], 0.0f);
                        for (std::size_t i = packed.padded_rows(); i < ldc; ++i) ASSERT_EQ(c[j * ldc + i], -99.0f);
                    }
                }
            }
}

}  // namespace
