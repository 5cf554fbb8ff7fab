// The LSTM cell's gate functions against the exact values: as close as the C
// library's float functions (a couple of units in the last place), saturated
// rather than overflowing far out, and the same bits from both variants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vad/lstm_cell.h"

namespace {

TEST(LstmCell, GateFunctionsAreAccurateSaturateAndAgreeAcrossVariants) {
    std::vector<float> x;
    for (float v = -100.0f; v <= 100.0f; v += 0.00073f) x.push_back(v);
    const float inf = std::numeric_limits<float>::infinity();
    for (const float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-8f, -3e-4f, 0.6249f, 0.625f, -0.6251f, 87.5f, -88.5f, 1e30f,
                          -1e30f, inf, -inf})
        x.push_back(v);
    const int n = static_cast<int>(x.size());  // not a multiple of the lanes: the tail is covered too

    std::vector<float> sig(x.size()), th(x.size()), sig_portable(x.size()), th_portable(x.size());
    vad::sigmoid_values(x.data(), sig.data(), n);
    vad::tanh_values(x.data(), th.data(), n);
    vad::sigmoid_values(x.data(), sig_portable.data(), n, vad::VectorWidth::portable);
    vad::tanh_values(x.data(), th_portable.data(), n, vad::VectorWidth::portable);
    EXPECT_EQ(sig, sig_portable);
    EXPECT_EQ(th, th_portable);

    for (std::size_t i = 0; i < x.size(); ++i) {
        const double exact_sig = 1.0 / (1.0 + std::exp(-static_cast<double>(x[i])));
        const double exact_th = std::tanh(static_cast<double>(x[i]));
        ASSERT_TRUE(std::isfinite(sig[i]) && std::isfinite(th[i])) << x[i];
        EXPECT_NEAR(sig[i], exact_sig, 1.5e-7) << x[i];
        EXPECT_NEAR(th[i], exact_th, 1.5e-7) << x[i];
        if (exact_sig > 1e-30) {
            EXPECT_LE(std::fabs(sig[i] - exact_sig), 2.5e-7 * exact_sig) << x[i];
        }
        if (exact_th != 0) {
            EXPECT_LE(std::fabs(th[i] - exact_th), 2.5e-7 * std::fabs(exact_th)) << x[i];
        }
    }
}

}  // namespace
