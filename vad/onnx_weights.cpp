/*
 * Reads an ONNX model with the protobuf parser, finds the first `If` node of the main graph, and
 * copies the float Constant tensors of the requested branch subgraph into a map keyed by output
 * name. Each tensor's element count, the product of its dims, is checked against its stored data
 * before copying. Every failure goes through fail, which throws with the file path in the message.
 */
#include "vad/onnx_weights.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <onnx/onnx_pb.h>

namespace vad {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error("Speech detector model file " + path + " " + what);
}

std::int64_t element_count(const onnx::TensorProto& t) {
    std::int64_t n = 1;
    for (auto d : t.dims()) {
        // A negative dimension yields -1, which the caller turns into an error; an empty dims list
        // gives 1, a scalar.
        if (d < 0) return -1;
        n *= d;
    }
    return n;
}

FloatTensor to_float_tensor(const std::string& path, const std::string& name,
                            const onnx::TensorProto& t) {
    FloatTensor out;
    out.shape.assign(t.dims().begin(), t.dims().end());
    const std::int64_t n = element_count(t);
    if (n < 0) fail(path, "has a tensor with a negative dimension: " + name);
    if (t.data_location() == onnx::TensorProto::EXTERNAL)
        fail(path, "keeps tensor " + name + " in an external file, which is not supported");
    out.values.resize(static_cast<std::size_t>(n));
    // Non-empty raw_data takes precedence over float_data; a tensor of zero elements passes either
    // check with nothing copied.
    if (!t.raw_data().empty()) {
        // raw_data is little-endian float32, like the machines this runs on.
        if (t.raw_data().size() != static_cast<std::size_t>(n) * sizeof(float))
            fail(path, "has a tensor whose data does not match its shape: " + name);
        std::memcpy(out.values.data(), t.raw_data().data(), t.raw_data().size());
    } else {
        if (t.float_data_size() != n)
            fail(path, "has a tensor whose data does not match its shape: " + name);
        std::copy(t.float_data().begin(), t.float_data().end(), out.values.begin());
    }
    return out;
}

}  // namespace

std::map<std::string, FloatTensor> read_if_branch_constants(const std::string& path,
                                                            const std::string& branch) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot be opened");
    onnx::ModelProto model;
    if (!model.ParseFromIstream(&in) || !model.has_graph())
        fail(path, "is not an ONNX model");

    const onnx::GraphProto* sub = nullptr;
    for (const auto& node : model.graph().node()) {
        if (node.op_type() != "If") continue;
        for (const auto& attr : node.attribute())
            if (attr.name() == branch && attr.has_g()) sub = &attr.g();
        // Only the first If node is examined: if it lacks the branch, later If nodes are not
        // searched and the call fails below.
        break;
    }
    if (!sub) fail(path, "has no " + branch + " of a top-level If node");

    std::map<std::string, FloatTensor> tensors;
    for (const auto& node : sub->node()) {
        if (node.op_type() != "Constant" || node.output_size() != 1) continue;
        for (const auto& attr : node.attribute()) {
            if (attr.name() != "value" || !attr.has_t()) continue;
            if (attr.t().data_type() != onnx::TensorProto::FLOAT) continue;
            // emplace keeps the first tensor seen for a repeated output name and ignores later
            // ones.
            tensors.emplace(node.output(0), to_float_tensor(path, node.output(0), attr.t()));
        }
    }
    return tensors;
}

}  // namespace vad
