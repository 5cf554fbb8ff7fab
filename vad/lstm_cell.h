// One step of the detector's LSTM cell, with the ReLU and the head's dot
// product after it: the part of the network that runs window after window.
//
// The gate functions are computed four or eight lanes at a time with one
// polynomial exponential (a few units in the last place from the exact value),
// and the dot product keeps eight partial sums added in a fixed order, so the
// portable and AVX2 variants give the same bits (see vad/simd.h).
#pragma once

#include "vad/block_matmul.h"
#include "vad/vector_width.h"

namespace vad {

constexpr int kLstmHidden = 128;

// Advances h and c (kLstmHidden values each) by one step: gates
// z = w_hh * h + input_gates (rows in PyTorch order i, f, g, o; w_hh is
// 4 kLstmHidden x kLstmHidden), c = sigmoid(f) c + sigmoid(i) tanh(g),
// h = sigmoid(o) tanh(c). Returns the dot product of max(h, 0) with head_weight.
float lstm_step(const PackedMatrix& w_hh, const float* input_gates, const float* head_weight, float* h, float* c,
                VectorWidth width = VectorWidth::automatic);

// The gate functions on their own, n values at a time (for tests).
void sigmoid_values(const float* x, float* out, int n, VectorWidth width = VectorWidth::automatic);
void tanh_values(const float* x, float* out, int n, VectorWidth width = VectorWidth::automatic);

}  // namespace vad
