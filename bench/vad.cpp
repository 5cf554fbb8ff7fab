// The speech detector's throughput: windows per second of our C++ network on
// one thread over a minute of speech, against ONNX Runtime (onnxruntime-node,
// one thread) running the same model file on the same audio in the same run
// (bench/vad_onnxruntime.mjs). Prints the median of several runs of each side,
// the ratio (ours / ONNX Runtime; the target is at least 2), the largest
// probability difference between the two, and how long loading the model takes.
//
// Needs models/silero-vad (scripts/fetch_models.sh) and tools/node_modules
// (cd tools && npm install --ignore-scripts).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/run_program.h"
#include "talvern/talvern.h"
#include "vad/silero_model.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;
constexpr std::size_t kMinute = 60 * 16000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<float> read_f32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

}  // namespace

int main() {
    const fs::path root = TALVERN_SOURCE_DIR;
    const std::string model_path = talvern::_silero_dir() + "/silero_vad.onnx";

    // A minute of speech: the two golden test inputs, one after the other, repeated.
    std::vector<float> minute;
    const auto a = read_f32(root / "tests/data/vad/case_a/input_16k.f32");
    const auto b = read_f32(root / "tests/data/vad/case_b/input_16k.f32");
    while (minute.size() < kMinute) {
        minute.insert(minute.end(), a.begin(), a.end());
        minute.insert(minute.end(), b.begin(), b.end());
    }
    minute.resize(kMinute);

    std::string tmpl = (fs::temp_directory_path() / "talvern-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    {
        std::ofstream out(dir / "minute.f32", std::ios::binary);
        out.write(reinterpret_cast<const char*>(minute.data()),
                  static_cast<std::streamsize>(minute.size() * sizeof(float)));
    }

    // Loading, as engine construction does it.
    std::vector<double> load_s;
    for (int run = 0; run < kRuns; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const talvern::Talvern engine;
        load_s.push_back(seconds_since(t0));
    }

    const auto model = vad::SileroModel::load_onnx(model_path);
    model->probabilities(minute.data(), minute.size());  // warm-up
    std::vector<double> ours_s;
    std::vector<float> ours;
    for (int run = 0; run < kRuns; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        ours = model->probabilities(minute.data(), minute.size());
        ours_s.push_back(seconds_since(t0));
    }

    const auto peer = proc::run_program({"node", (root / "bench/vad_onnxruntime.mjs").string(), model_path,
                                         (dir / "minute.f32").string(), std::to_string(kRuns),
                                         (dir / "probs.f32").string()});
    const auto report = nlohmann::json::parse(peer.out);
    const auto theirs_s = report.at("seconds").get<std::vector<double>>();
    const auto theirs = read_f32(dir / "probs.f32");
    fs::remove_all(dir);

    double max_diff = 0.0;
    if (theirs.size() != ours.size()) {
        std::fprintf(stderr, "window counts differ: ours %zu, ONNX Runtime %zu\n", ours.size(), theirs.size());
        return 1;
    }
    for (std::size_t i = 0; i < ours.size(); ++i)
        max_diff = std::max(max_diff, static_cast<double>(std::fabs(ours[i] - theirs[i])));

    const double windows = static_cast<double>(ours.size());
    const double ours_rate = windows / median(ours_s), theirs_rate = windows / median(theirs_s);
    std::printf("Silero VAD v6.2, 60 s of 16 kHz speech, %.0f windows, one thread, median of %d runs\n", windows,
                kRuns);
    std::printf("%-22s %12s %12s %12s\n", "", "seconds", "windows/s", "us/window");
    std::printf("%-22s %12.4f %12.0f %12.1f\n", "ours (C++)", median(ours_s), ours_rate,
                1e6 * median(ours_s) / windows);
    std::printf("%-22s %12.4f %12.0f %12.1f\n", "ONNX Runtime (node)", median(theirs_s), theirs_rate,
                1e6 * median(theirs_s) / windows);
    std::printf("throughput ratio ours / ONNX Runtime: %.2fx (target >= 2x)\n", ours_rate / theirs_rate);
    std::printf("largest probability difference: %.2e\n", max_diff);
    std::printf("engine construction (model load): median %.1f ms\n", 1e3 * median(load_s));
    return 0;
}
