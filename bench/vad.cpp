// The speech detector's throughput: windows per second of our C++ network on
// one thread over a minute of speech, against ONNX Runtime (onnxruntime-node,
// one thread) running the same model file on the same audio in the same run
// (bench/vad_onnxruntime.mjs). Prints the median of several runs of each side,
// the ratio (ours / ONNX Runtime; the target is at least 2), the largest
// probability difference between the two, and how long loading the model takes.
//
// Then speech detection as the engine runs it, on ten minutes of 48 kHz 16-bit
// stereo speech decoded into memory: the input conversion against the chain of
// clip conversions it replaces, the network on one thread (portable products,
// then AVX2 where available) against the network as detection runs it (two
// threads where there are two cores), and the whole of Talvern::_detect_speech
// against the one-thread network. It also checks that every way of running
// gives the same regions.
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
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_clip.h"
#include "proc/run_program.h"
#include "talvern/talvern.h"
#include "vad/silero_model.h"
#include "vad/speech_timestamps.h"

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

template <typename F>
double median_seconds(int runs, F&& f) {
    std::vector<double> s;
    for (int run = 0; run < runs; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        s.push_back(seconds_since(t0));
    }
    return median(s);
}

std::vector<float> read_f32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// Speech detection on ten minutes of 48 kHz 16-bit stereo speech made from the
// golden clips. Returns false when two ways of running disagree.
bool detection_on_ten_minutes(const fs::path& root, const std::string& model_path) {
    constexpr int kDetectionRuns = 5;
    std::string tmpl = (fs::temp_directory_path() / "talvern-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return false;
    }
    const fs::path dir = tmpl;
    const std::string piece = (dir / "piece.wav").string(), file = (dir / "speech_10min.wav").string();
    proc::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                       (root / "tests/data/vad/case_a/audio.wav").string(), "-i",
                       (root / "tests/data/vad/case_b/audio.wav").string(), "-filter_complex",
                       "[0:a]aresample=48000,pan=stereo|c0=c0|c1=c0[a];[1:a]aresample=48000[b];"
                       "[a][b]concat=n=2:v=0:a=1",
                       "-c:a", "pcm_s16le", piece});
    proc::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", piece, "-t",
                       "600", "-c:a", "pcm_s16le", file});
    const auto clip = audio::AudioClip::decode(file);
    fs::remove_all(dir);

    const talvern::Talvern engine;
    const auto model = vad::SileroModel::load_onnx(model_path);

    // The input: the chain of clip conversions, and the one pass that replaced it.
    std::vector<float> chained;
    const double chain_s = median_seconds(kDetectionRuns, [&] {
        const auto converted = clip.to_mono().with_frame_rate(16000);
        chained.assign(static_cast<std::size_t>(converted.sample_count()), 0.0f);
        for (std::size_t i = 0; i < chained.size(); ++i) chained[i] = static_cast<float>(converted.sample(i)) / 32768.0f;
    });
    std::vector<float> input;
    const double one_pass_s = median_seconds(kDetectionRuns, [&] { input = clip.to_mono_floats(16000); });

    // The network, one way after another.
    struct Way {
        const char* name;
        vad::RunOptions options;
        double seconds = 0;
        std::vector<float> probs;
    };
    std::vector<Way> ways = {{"one thread, portable", {false, vad::VectorWidth::portable}},
                             {"one thread, automatic", {false, vad::VectorWidth::automatic}},
                             {"as detection runs it", {}}};
    for (auto& w : ways)
        w.seconds = median_seconds(kDetectionRuns, [&] { w.probs = model->probabilities(input.data(), input.size(), w.options); });

    std::vector<talvern::SpeechRegion> regions;
    const double detect_s = median_seconds(kDetectionRuns, [&] { regions = engine._detect_speech(clip); });

    bool same = chained == input;
    for (const auto& w : ways) same = same && w.probs == ways.front().probs;
    // The regions from the one-thread portable run, by the engine's own millisecond rule.
    const auto stamps = vad::timestamps_from_probabilities(ways.front().probs, static_cast<std::int64_t>(input.size()));
    std::vector<talvern::SpeechRegion> expected;
    for (const auto& t : stamps)
        expected.push_back({static_cast<std::int64_t>(static_cast<double>(t.start) / 16000 * 1000.0),
                            static_cast<std::int64_t>(static_cast<double>(t.end) / 16000 * 1000.0)});
    same = same && regions == expected;

    const double windows = static_cast<double>(ways.front().probs.size());
    std::printf("\nSpeech detection, 10 min of 48 kHz 16-bit stereo speech in memory, %.0f windows, %u cores, "
                "AVX2 %s, median of %d runs\n",
                windows, std::thread::hardware_concurrency(), vad::avx2_in_use() ? "in use" : "not available",
                kDetectionRuns);
    std::printf("%-44s %10s\n", "", "seconds");
    std::printf("%-44s %10.3f\n", "input: to_mono, with_frame_rate, floats", chain_s);
    std::printf("%-44s %10.3f   (%.1fx faster)\n", "input: to_mono_floats", one_pass_s, chain_s / one_pass_s);
    for (const auto& w : ways)
        std::printf("network, %-35s %10.3f   (%.1fx the portable one thread)\n", w.name, w.seconds,
                    ways.front().seconds / w.seconds);
    std::printf("%-44s %10.3f\n", "Talvern::_detect_speech (all of it)", detect_s);
    std::printf("_detect_speech / one-thread portable network: %.2f; / one-thread automatic network: %.2f\n",
                detect_s / ways[0].seconds, detect_s / ways[1].seconds);
    std::printf("%zu regions; inputs, probabilities and regions identical every way: %s\n", regions.size(),
                same ? "yes" : "NO");
    return same;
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
    vad::RunOptions one_thread;  // like the peer: one thread (AVX2 where available)
    one_thread.second_thread = false;
    model->probabilities(minute.data(), minute.size(), one_thread);  // warm-up
    std::vector<double> ours_s;
    std::vector<float> ours;
    for (int run = 0; run < kRuns; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        ours = model->probabilities(minute.data(), minute.size(), one_thread);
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
    return detection_on_ten_minutes(root, model_path) ? 0 : 1;
}
