#include "vad/lstm_cell.h"

#include "vad/simd.h"

namespace vad {

namespace {

using simd::Lanes;
using simd::v4;
using simd::v8;

constexpr int kGates = 4 * kLstmHidden;

// e^x for |x| up to 87 (beyond that clamped, where the gates are saturated
// anyway): x = n ln 2 + r, e^r by its polynomial, 2^n put into the exponent.
// The constants and the polynomial are those of the Cephes library's expf.
template <typename Vec>
TALVERN_ALWAYS_INLINE Vec exp_of(Vec x) {
    using Int = typename Lanes<Vec>::integer;
    x = x > 87.0f ? Vec{} + 87.0f : x;
    x = x < -87.0f ? Vec{} - 87.0f : x;
    // n = floor(x log2(e) + 1/2), by truncation and a step down for negatives.
    const Vec t = x * 1.44269504088896341f + 0.5f;
    Vec n = __builtin_convertvector(__builtin_convertvector(t, Int), Vec);
    n = n > t ? n - 1.0f : n;
    // ln 2 in two parts, the first exact in few bits, so n * part is exact.
    x = x - n * 0.693359375f;
    x = x - n * -2.12194440e-4f;
    const Vec z = x * x;
    Vec y = 1.9875691500e-4f * x + 1.3981999507e-3f;
    y = y * x + 8.3334519073e-3f;
    y = y * x + 4.1665795894e-2f;
    y = y * x + 1.6666665459e-1f;
    y = y * x + 5.0000001201e-1f;
    y = y * z + x + 1.0f;
    const Int bits = (__builtin_convertvector(n, Int) + 127) << 23;
    return y * __builtin_bit_cast(Vec, bits);
}

template <typename Vec>
TALVERN_ALWAYS_INLINE Vec sigmoid_of(Vec x) {
    return 1.0f / (1.0f + exp_of(-x));
}

// Near zero the Cephes polynomial (1 - 2 / (e^2x + 1) would lose the small
// values' digits), elsewhere through the exponential.
template <typename Vec>
TALVERN_ALWAYS_INLINE Vec tanh_of(Vec x) {
    const Vec ax = x < 0.0f ? -x : x;
    const Vec big = 1.0f - 2.0f / (exp_of(ax + ax) + 1.0f);
    const Vec z = x * x;
    Vec p = -5.70498872745e-3f * z + 2.06390887954e-2f;
    p = p * z - 5.37397155531e-2f;
    p = p * z + 1.33314422036e-1f;
    p = p * z - 3.33332819422e-1f;
    const Vec small = p * z * x + x;
    return ax < 0.625f ? small : (x < 0.0f ? -big : big);
}

template <typename Vec>
TALVERN_ALWAYS_INLINE float step_body(const float* w_hh, const float* input_gates, const float* head_weight,
                                      float* h, float* c) {
    constexpr int L = Lanes<Vec>::count;
    // z = w_hh h + input_gates, each row's products summed in order of k. Eight
    // vectors of rows at a time keep eight independent sums in flight.
    alignas(32) float z[kGates];
    constexpr int V = 8;
    for (int i = 0; i < kGates; i += V * L) {
        Vec acc[V];
        for (int v = 0; v < V; ++v) acc[v] = Vec{};
        for (int k = 0; k < kLstmHidden; ++k) {
            const float* a = w_hh + k * kGates + i;
            const float hk = h[k];
            for (int v = 0; v < V; ++v) acc[v] += simd::load<Vec>(a + v * L) * hk;
        }
        for (int v = 0; v < V; ++v) simd::store(z + i + v * L, acc[v] + simd::load<Vec>(input_gates + i + v * L));
    }
    for (int k = 0; k < kLstmHidden; k += L) {
        const Vec i_gate = sigmoid_of(simd::load<Vec>(z + k));
        const Vec f_gate = sigmoid_of(simd::load<Vec>(z + kLstmHidden + k));
        const Vec g_gate = tanh_of(simd::load<Vec>(z + 2 * kLstmHidden + k));
        const Vec o_gate = sigmoid_of(simd::load<Vec>(z + 3 * kLstmHidden + k));
        const Vec c_new = f_gate * simd::load<Vec>(c + k) + i_gate * g_gate;
        simd::store(c + k, c_new);
        simd::store(h + k, o_gate * tanh_of(c_new));
    }
    // Eight partial sums, partial j over the elements j, j + 8, j + 16, ...,
    // then added in order: the same with four lanes or eight.
    alignas(32) float partial[8];
    for (int start = 0; start < 8; start += L) {
        Vec acc = Vec{};
        for (int k = start; k < kLstmHidden; k += 8) {
            const Vec hk = simd::load<Vec>(h + k);
            acc += (hk > 0.0f ? hk : Vec{}) * simd::load<Vec>(head_weight + k);
        }
        simd::store(partial + start, acc);
    }
    float dot = partial[0];
    for (int j = 1; j < 8; ++j) dot += partial[j];
    return dot;
}

enum class Gate { sigmoid, tanh };

template <typename Vec, Gate kGate>
TALVERN_ALWAYS_INLINE Vec gate_of(Vec x) {
    if constexpr (kGate == Gate::sigmoid)
        return sigmoid_of(x);
    else
        return tanh_of(x);
}

template <typename Vec, Gate kGate>
TALVERN_ALWAYS_INLINE void map_body(const float* x, float* out, int n) {
    constexpr int L = Lanes<Vec>::count;
    int i = 0;
    for (; i + L <= n; i += L) simd::store(out + i, gate_of<Vec, kGate>(simd::load<Vec>(x + i)));
    if (i < n) {
        alignas(32) float tail[L] = {};
        for (int j = i; j < n; ++j) tail[j - i] = x[j];
        simd::store(tail, gate_of<Vec, kGate>(simd::load<Vec>(tail)));
        for (int j = i; j < n; ++j) out[j] = tail[j - i];
    }
}

float step_portable(const float* w, const float* g, const float* hw, float* h, float* c) {
    return step_body<v4>(w, g, hw, h, c);
}
void sigmoid_portable(const float* x, float* out, int n) { map_body<v4, Gate::sigmoid>(x, out, n); }
void tanh_portable(const float* x, float* out, int n) { map_body<v4, Gate::tanh>(x, out, n); }

#if defined(TALVERN_HAVE_AVX2_VARIANT)
TALVERN_TARGET_AVX2 float step_avx2(const float* w, const float* g, const float* hw, float* h, float* c) {
    return step_body<v8>(w, g, hw, h, c);
}
TALVERN_TARGET_AVX2 void sigmoid_avx2(const float* x, float* out, int n) { map_body<v8, Gate::sigmoid>(x, out, n); }
TALVERN_TARGET_AVX2 void tanh_avx2(const float* x, float* out, int n) { map_body<v8, Gate::tanh>(x, out, n); }
#endif

}  // namespace

float lstm_step(const PackedMatrix& w_hh, const float* input_gates, const float* head_weight, float* h, float* c,
                VectorWidth width) {
#if defined(TALVERN_HAVE_AVX2_VARIANT)
    if (use_avx2(width)) return step_avx2(w_hh.data(), input_gates, head_weight, h, c);
#else
    (void)width;
#endif
    return step_portable(w_hh.data(), input_gates, head_weight, h, c);
}

void sigmoid_values(const float* x, float* out, int n, VectorWidth width) {
#if defined(TALVERN_HAVE_AVX2_VARIANT)
    if (use_avx2(width)) return sigmoid_avx2(x, out, n);
#else
    (void)width;
#endif
    sigmoid_portable(x, out, n);
}

void tanh_values(const float* x, float* out, int n, VectorWidth width) {
#if defined(TALVERN_HAVE_AVX2_VARIANT)
    if (use_avx2(width)) return tanh_avx2(x, out, n);
#else
    (void)width;
#endif
    tanh_portable(x, out, n);
}

}  // namespace vad
