// Loading the detector from a model directory: what it delivers, and a clear
// failure for every way the directory or file can be wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <onnx/onnx_pb.h>

#include "tests/vad/vad_test_data.h"

namespace {

namespace fs = std::filesystem;

// Runs `f`, expecting std::runtime_error whose text holds `needle`.
template <typename F>
void expect_failure(F f, const std::string& needle) {
    // The line after f() is reached only when f returns normally. Any exception that is not a
    // std::runtime_error leaves this helper and fails the test as uncaught; std::invalid_argument
    // is one such exception.
    try {
        f();
        ADD_FAILURE() << "no exception; expected one mentioning: " << needle;
    } catch (const std::runtime_error& e) {
        // The needle is found by substring search, so it may be only part of the message, as the
        // directory case below checks only the message's opening words.
        EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
}

// A parse failure is recorded by a non-fatal EXPECT, so the caller still gets a model back and the
// case's needle check runs anyway.
onnx::ModelProto read_model(const std::string& path) {
    onnx::ModelProto model;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(model.ParseFromIstream(&in));
    return model;
}

// A failing ASSERT in a void helper returns only from the helper. The surrounding case continues
// and meets whatever is left on disk.
void write_model(const onnx::ModelProto& model, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(model.SerializeToOstream(&out));
}

// Searches every "If" node in graph order and returns the first attribute named `name`. It returns
// nullptr when no such node exists, for example after clear_node.
onnx::AttributeProto* branch(onnx::ModelProto& model, const std::string& name) {
    for (auto& node : *model.mutable_graph()->mutable_node())
        if (node.op_type() == "If")
            for (auto& attr : *node.mutable_attribute())
                if (attr.name() == name) return &attr;
    return nullptr;
}

// The model directory's silero_vad.onnx must hold the v6_2 weights, because the result is compared
// with the v6_2 reference timestamps.
TEST(LoadSileroVad, DeliversTheModelAndTheTimestampOperationFirst) {
    const auto detector = vad::load_silero_vad(harness::source_dir() + "/models/silero-vad", "silero_vad");
    ASSERT_TRUE(detector.model);
    ASSERT_FALSE(detector.utils.empty());
    const auto got = detector.utils.front()(vadtest::input_16k("case_a"), *detector.model, 16000, 0.5);
    const auto expected = vadtest::reference_timestamps("case_a", "v6_2");
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, expected[i].start);
        EXPECT_EQ(got[i].end, expected[i].end);
    }
}

// dir.file("absent") is never created. The message must carry the exact path that was asked for.
TEST(LoadSileroVad, MissingDirectoryOrFileFailsWithItsPath) {
    harness::ScratchDir dir;
    expect_failure([&] { vad::load_silero_vad(dir.file("absent"), "silero_vad"); },
                   "Speech detector model directory not found: " + dir.file("absent"));
    // Here the directory exists but is empty.
    expect_failure([&] { vad::load_silero_vad(dir.path, "silero_vad"); },
                   "Speech detector model file not found: " + dir.file("silero_vad.onnx"));
    // A directory where the file should be is no model file either.
    fs::create_directory(dir.file("silero_vad.onnx"));
    // Only the message's opening words are checked here.
    expect_failure([&] { vad::load_silero_vad(dir.path, "silero_vad"); }, "Speech detector model file not found");
}

// All cases share one scratch file, and each case overwrites it before loading. Every failure must
// name the file's path and also the specific problem.
TEST(LoadSileroVad, FilesThatAreNotTheDetectorAreRejected) {
    harness::ScratchDir dir;
    const std::string target = dir.file("silero_vad.onnx");
    const std::string original = vadtest::model_path("v6_2");

    struct Case {
        std::string what;
        std::function<void()> make;
        std::string needle;
    };
    const std::vector<Case> cases = {
        {"not ONNX", [&] { harness::write_bytes(target, "this is not a model\n"); }, "is not an ONNX model"},
        {"empty file", [&] { harness::write_bytes(target, ""); }, "is not an ONNX model"},
        {"truncated", [&] { harness::write_bytes(target, harness::read_bytes(original).substr(0, 500000)); },
         "is not an ONNX model"},
        {"8 kHz network where the 16 kHz one belongs",
         [&] {
             auto model = read_model(original);
             auto* then_b = branch(model, "then_branch");
             auto* else_b = branch(model, "else_branch");
             ASSERT_TRUE(then_b && else_b);
             // Exchanging the graphs of the If node's two branches puts the other branch's network
             // where the 16 kHz one is expected. The loader's shape check on the STFT basis tensor
             // must catch this.
             then_b->mutable_g()->Swap(else_b->mutable_g());
             write_model(model, target);
         },
         "tensor stft.forward_basis_buffer has shape [130, 1, 128], expected [258, 1, 256]"},
        {"a weight missing",
         [&] {
             auto model = read_model(original);
             // Deletes the first node of then_branch whose first output name ends in
             // decoder.rnn.weight_hh, so the loader sees no such tensor.
             auto* nodes = branch(model, "then_branch")->mutable_g()->mutable_node();
             for (int i = 0; i < nodes->size(); ++i)
                 if (nodes->Get(i).output(0).ends_with("decoder.rnn.weight_hh")) {
                     nodes->DeleteSubrange(i, 1);
                     break;
                 }
             write_model(model, target);
         },
         "lacks tensor decoder.rnn.weight_hh"},
        {"no branch at all",
         [&] {
             auto model = read_model(original);
             // Clearing every node also removes the If node, so no then_branch is left to find.
             model.mutable_graph()->clear_node();
             write_model(model, target);
         },
         "has no then_branch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Loads twice per case, once per needle, because expect_failure checks only one substring.
        expect_failure([&] { vad::load_silero_vad(dir.path, "silero_vad"); }, "Speech detector model file " + target);
        expect_failure([&] { vad::load_silero_vad(dir.path, "silero_vad"); }, c.needle);
    }
}

}  // namespace
