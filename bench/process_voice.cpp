// bench_process_voice: the voice chain on a 10-minute 48 kHz stereo speech
// file, against the bare cost of its two FFmpeg runs on the same file in the
// same run.
//
//   bench_process_voice [ROUNDS]   (default 5)
//
// Each round times the bare FFmpeg runs and process_voice, one after the
// other in alternating order, so slow and fast spells of a shared machine fall
// on both. Reports the time ratio
// process_voice / (chain run + limiter run), target at most 1.2, as the best
// time of each over the rounds, and the median of the rounds' own ratios; and process_voice's peak memory against the 32-bit float size of
// the decoded input, target at most 3x that size plus 150 MB. process_voice
// runs in a forked child so its peak resident size is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "proc/run_program.h"
#include "talvern/clip_levels.h"
#include "talvern/talvern.h"
#include "talvern/voice_chain_text.h"

namespace fs = std::filesystem;

namespace {

constexpr double kNr = 0.5, kComp = 0.5, kEq = 0.5;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void ffmpeg(std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::run_program(argv);
}

// Ten minutes of 48 kHz 16-bit stereo speech looped from the test fixtures.
std::string make_input(const std::string& dir) {
    const std::string src = std::string(TALVERN_SOURCE_DIR) + "/tests/data/vad/";
    const std::string piece = dir + "/piece.wav";
    ffmpeg({"-i", src + "case_a/audio.wav", "-i", src + "case_b/audio.wav", "-filter_complex",
            "[0:a]aresample=48000,pan=stereo|c0=c0|c1=c0[a];[1:a]aresample=48000[b];"
            "[a][b]concat=n=2:v=0:a=1",
            "-c:a", "pcm_s16le", piece});
    const std::string input = dir + "/speech_10min.wav";
    ffmpeg({"-stream_loop", "-1", "-i", piece, "-t", "600", "-c:a", "pcm_s16le", input});
    fs::remove(piece);
    return input;
}

// The filter chain text process_voice builds for this file: the same
// measurements, made here once and not timed.
std::string chain_for(const std::string& input) {
    const talvern::Talvern engine;
    const audio::AudioClip clip = audio::AudioClip::decode(input);
    const talvern::SpeechMask mask =
        talvern::Talvern::_regions_to_mask(engine._detect_speech(clip), clip.frame_count(), clip.frame_rate());
    const double noise_floor_db = talvern::masked_rms_db(clip, mask, false);
    const double lufs = talvern::masked_loudness(clip, mask, clip.frame_rate(), clip.channels());
    const double pre_gain_db = std::isfinite(lufs) ? talvern::Talvern::_STAGING_LUFS - lufs : 0.0;
    return talvern::voice_chain_filter(kNr, kComp, kEq, noise_floor_db, pre_gain_db);
}

// The two FFmpeg runs of the chain on their own, with process_voice's own
// command lines: the filter chain, then the limiter.
struct BareTimes {
    double chain = 0.0, limiter = 0.0;
    double total() const { return chain + limiter; }
};

BareTimes bare_ffmpeg_runs(const std::string& input, const std::string& chain, const std::string& dir) {
    const std::string dsp = dir + "/bare.dsp.wav", out = dir + "/bare.wav";
    BareTimes t;
    auto t0 = std::chrono::steady_clock::now();
    proc::run_program({"ffmpeg", "-y", "-i", input, "-af", chain, dsp});
    t.chain = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    proc::run_program({"ffmpeg", "-y", "-i", dsp, "-af", talvern::limiter_filter(-2.0), "-ar", "48000",
                       "-acodec", "pcm_s24le", out});
    t.limiter = seconds_since(t0);
    fs::remove(dsp);
    fs::remove(out);
    return t;
}

constexpr int kStages = 7;

struct ChildReport {
    double seconds = 0.0;
    double stage_start[kStages] = {};  // seconds from the call's start to each stage report
    long max_rss_kb = 0;
    int ok = 0;
};

// process_voice in a forked child (engine constructed there, not timed).
ChildReport process_voice_in_child(const std::string& input, const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        ChildReport r;
        try {
            const talvern::Talvern engine;
            const auto t0 = std::chrono::steady_clock::now();
            int stage = 0;
            engine.process_voice(input, dir + "/processed.wav", kNr, kComp, kEq, -23.0, "lufs",
                                 [&](const std::string&) {
                                     if (stage < kStages) r.stage_start[stage++] = seconds_since(t0);
                                 });
            r.seconds = seconds_since(t0);
            r.ok = 1;
        } catch (const std::exception& e) {
            std::cerr << "process_voice failed: " << e.what() << std::endl;
        }
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        r.max_rss_kb = ru.ru_maxrss;
        if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    ChildReport r;
    const ssize_t n = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof r) || !r.ok) throw std::runtime_error("the child run failed");
    fs::remove(dir + "/processed.wav");
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string tmpl = (fs::temp_directory_path() / "bench-process-voice-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::cerr << "cannot make a scratch directory\n";
        return 1;
    }
    const std::string dir = tmpl;
    int exit_status = 0;
    try {
        std::cout << "making a 10-minute 48 kHz stereo speech file..." << std::endl;
        const std::string input = make_input(dir);
        const std::string chain = chain_for(input);
        std::cout << "chain: " << chain << std::endl;
        const double frames = 600.0 * 48000.0;
        const double float_mb = frames * 2 * 4 / 1e6;

        double best_bare = 1e300, best_chain = 1e300;
        std::vector<double> round_ratios;
        long max_rss_kb = 0;
        for (int i = 0; i < rounds; ++i) {
            // Which goes first alternates, so a machine that speeds up or
            // slows down during a round favours neither.
            BareTimes bare_times;
            ChildReport child;
            if (i % 2 == 0) {
                bare_times = bare_ffmpeg_runs(input, chain, dir);
                child = process_voice_in_child(input, dir);
            } else {
                child = process_voice_in_child(input, dir);
                bare_times = bare_ffmpeg_runs(input, chain, dir);
            }
            const double bare = bare_times.total();
            std::printf("round %d: ffmpeg runs alone %.2f s (chain %.2f, limiter %.2f), process_voice %.2f s, "
                        "peak RSS %.0f MB\n",
                        i + 1, bare, bare_times.chain, bare_times.limiter, child.seconds,
                        child.max_rss_kb * 1024.0 / 1e6);
            // Where process_voice spends it: each stage until the next report.
            std::printf("  stages:");
            for (int k = 0; k < kStages; ++k) {
                const double end = k + 1 < kStages ? child.stage_start[k + 1] : child.seconds;
                std::printf(" %.2f", end - child.stage_start[k]);
            }
            std::printf(" s (load, speech, floor, staging, chain run, measure, limiter run)\n");
            round_ratios.push_back(child.seconds / bare);
            best_bare = std::min(best_bare, bare);
            best_chain = std::min(best_chain, child.seconds);
            max_rss_kb = std::max(max_rss_kb, child.max_rss_kb);
        }
        const double ratio = best_chain / best_bare;
        const double peak_mb = max_rss_kb * 1024.0 / 1e6;
        const double budget_mb = 3.0 * float_mb + 150.0;
        std::sort(round_ratios.begin(), round_ratios.end());
        const std::size_t mid = round_ratios.size() / 2;
        const double median = round_ratios.size() % 2 ? round_ratios[mid]
                                                      : (round_ratios[mid - 1] + round_ratios[mid]) / 2;
        std::printf("time ratio process_voice / ffmpeg runs: %.3f best against best (target <= 1.2) %s; "
                    "median of the rounds' ratios %.3f\n",
                    ratio, ratio <= 1.2 ? "OK" : "OVER", median);
        std::printf("peak memory %.0f MB; input as 32-bit floats %.0f MB; budget 3x + 150 MB = %.0f MB "
                    "(%.2fx of the float size) %s\n",
                    peak_mb, float_mb, budget_mb, peak_mb / float_mb, peak_mb <= budget_mb ? "OK" : "OVER");
    } catch (const std::exception& e) {
        std::cerr << "benchmark failed: " << e.what() << "\n";
        exit_status = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return exit_status;
}
