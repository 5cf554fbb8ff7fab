// Reading constant float tensors out of an ONNX model file (libonnx protobuf).
//
// Exported PyTorch models that branch on an input (Silero's sample-rate `If`)
// keep their weights as Constant nodes inside the branch subgraphs rather than
// as graph initializers; this reader collects them from there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vad {

struct FloatTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;  // row-major
};

// The float32 Constant tensors of the `branch` subgraph ("then_branch" or
// "else_branch") of the first `If` node of the model's main graph, keyed by the
// Constant's output name. Tensors of other element types are skipped.
// Throws std::runtime_error naming `path` when the file cannot be read, is not
// an ONNX model, has no such branch, or holds a float tensor whose data does not
// match its shape.
std::map<std::string, FloatTensor> read_if_branch_constants(const std::string& path,
                                                            const std::string& branch);

}  // namespace vad
