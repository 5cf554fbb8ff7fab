// Golden data for the speech detector: the two model versions, the two cases,
// and readers for the input and reference files kept in tests/data/vad/.
// Header-only: every test folder builds only its *_test.cpp files.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/harness.h"
#include "vad/silero_model.h"
#include "vad/silero_vad.h"

namespace vadtest {

// Maps a version key to its file: v6_2 is the directory's main model and v5_1 sits under v5/. Any
// other key throws std::invalid_argument.
inline std::string model_path(const std::string& version) {
    const std::string dir = harness::source_dir() + "/models/silero-vad/";
    if (version == "v6_2") return dir + "silero_vad.onnx";
    if (version == "v5_1") return dir + "v5/silero_vad.onnx";
    throw std::invalid_argument("unknown model version " + version);
}

// Loads each version once and shares it across tests and threads. The mutex is held while loading,
// so a concurrent caller waits instead of loading a second copy.
inline std::shared_ptr<const vad::SileroModel> model(const std::string& version) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const vad::SileroModel>> loaded;
    std::lock_guard<std::mutex> guard(lock);
    // operator[] inserts an empty pointer on first use. If the load throws, the entry stays empty
    // and the next call tries again.
    auto& m = loaded[version];
    if (!m) m = vad::SileroModel::load_onnx(model_path(version));  // fails loudly: run scripts/fetch_models.sh
    return m;
}

inline std::string case_dir(const std::string& name) { return harness::data_path("vad/" + name) + "/"; }

inline std::vector<float> input_16k(const std::string& case_name) {
    const std::string bytes = harness::read_bytes(case_dir(case_name) + "input_16k.f32");
    // The file holds raw floats in host byte order. Trailing bytes short of a whole float are
    // dropped.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy(bytes.data(), bytes.data() + samples.size() * sizeof(float),
              reinterpret_cast<char*>(samples.data()));
    return samples;
}

// The CSV holds a header line, then "index,probability" rows. Each row's index must equal its
// position from 0, or the reader throws.
inline std::vector<float> reference_probs(const std::string& case_name, const std::string& version) {
    std::ifstream in(case_dir(case_name) + "probs_" + version + ".csv");
    if (!in) throw std::runtime_error("missing reference probabilities for " + case_name);
    std::string line;
    std::getline(in, line);  // header
    std::vector<float> probs;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        // std::stoul throws if the index field is not a number.
        if (std::stoul(line.substr(0, comma)) != probs.size())
            throw std::runtime_error("reference windows out of order in " + case_name);
        probs.push_back(std::stof(line.substr(comma + 1)));
    }
    return probs;
}

inline std::vector<vad::SpeechTimestamp> reference_timestamps(const std::string& case_name,
                                                       const std::string& version) {
    // The file is expected to be a JSON array of objects, each with integer "start" and "end".
    // at() throws if either key is missing.
    const auto json = nlohmann::json::parse(
        harness::read_bytes(case_dir(case_name) + "timestamps_" + version + ".json"));
    std::vector<vad::SpeechTimestamp> out;
    for (const auto& item : json) out.push_back({item.at("start").get<std::int64_t>(), item.at("end").get<std::int64_t>()});
    return out;
}

}  // namespace vadtest
