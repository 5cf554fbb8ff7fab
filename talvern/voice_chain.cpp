// process_voice: the content-aware voice chain.
//
// Measures the input's noise floor (pauses) and speech loudness (speech frames),
// stages the whole signal to _STAGING_LUFS, runs the FFmpeg filter chain,
// measures again, applies the post-gain towards the target and ends in a
// limiter run that writes 48000 Hz 24-bit PCM. Intermediate files are named by
// appending to output_path and removed however their section ends.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "proc/run_program.h"
#include "talvern/clip_levels.h"
#include "talvern/talvern.h"
#include "talvern/voice_chain_text.h"

namespace talvern {

namespace {

// Deletes its files, where they exist, when the section that uses them ends.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() {
        for (const auto& p : paths_) {
            std::error_code ec;
            std::filesystem::remove(p, ec);
        }
    }

private:
    std::vector<std::string> paths_;
};

// Identity of a file as far as telling "untouched" from "rewritten" goes.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileStamp stamp_of(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

// Runs the limiter. A failed run leaves no partial output behind: the file is
// removed when the run created or rewrote it, and left alone when FFmpeg
// failed before touching a file that was already there.
void run_limiter(const std::string& prenorm_path, const std::string& output_path, double ceiling_db) {
    const FileStamp before = stamp_of(output_path);
    try {
        proc::run_program({"ffmpeg", "-y", "-i", prenorm_path, "-af", limiter_filter(ceiling_db), "-ar",
                           "48000", "-acodec", "pcm_s24le", output_path});
    } catch (...) {
        if (!(stamp_of(output_path) == before) || !before.exists) {
            std::error_code ec;
            std::filesystem::remove(output_path, ec);
        }
        throw;
    }
}

}  // namespace

VoiceResult Talvern::process_voice(const std::string& input_path, const std::string& output_path,
                                   double nr_amount, double comp_amount, double eq_deess_amount,
                                   double target_lufs, const std::string& target_mode,
                                   const StageCallback& on_stage) const {
    const auto report = [&](const char* text) {
        if (on_stage) on_stage(text);
    };
    const bool peak_mode = is_peak_mode(target_mode);
    const double final_target = clamp_target(target_lufs, target_mode);

    report("Загрузка аудио…");
    audio::AudioClip audio = audio::AudioClip::decode(input_path);
    const int frame_rate = audio.frame_rate();
    const int channels = audio.channels();
    const std::int64_t n = audio.frame_count();
    // Both files the engine writes take the input's format; an empty clip
    // carries it, so the decoded samples need not be kept for it.
    const audio::AudioClip reference = audio::AudioClip::from_raw({}, frame_rate, audio.sample_width(), channels);

    // The measurements and gains below work straight on the clips' integers
    // (talvern/clip_levels.h): the same numbers as the float arrays of each
    // step, without holding float copies of a long recording.
    report("Определение речи (VAD)…");
    const SpeechMask speech_mask = _regions_to_mask(_detect_speech(audio), n, frame_rate);

    report("Анализ шумового пола…");
    // The speech loudness is measured alongside the noise floor: the two read
    // disjoint frames of the same clip.
    auto speech_loudness = std::async(std::launch::async, [&] {
        return masked_loudness(audio, speech_mask, frame_rate, channels);
    });
    // No pause frames at all measures the RMS meter's floor of -60 dB.
    const double noise_floor_db = masked_rms_db(audio, speech_mask, false);

    report("Предварительная нормализация (gain staging)…");
    const double pre_lufs = speech_loudness.get();
    // The gain comes from the speech alone but applies to the whole signal.
    const double pre_gain_db = std::isfinite(pre_lufs) ? _STAGING_LUFS - pre_lufs : 0.0;

    report("Шумоподавление, компрессия, EQ (ffmpeg)…");
    const std::string chain =
        voice_chain_filter(nr_amount, comp_amount, eq_deess_amount, noise_floor_db, pre_gain_db);
    const std::string staged_path = output_path + ".staged.wav";
    const std::string dsp_path = output_path + ".dsp.wav";
    audio::AudioClip processed;
    {
        RemoveOnExit staged_files({staged_path, dsp_path});
        export_gained_wav(audio, pre_gain_db, reference, staged_path);  // the staged signal
        audio = audio::AudioClip();
        // FFmpeg gets the machine to itself while it runs: reading its output
        // as it grew slowed it by more than decoding the finished file costs.
        proc::run_program({"ffmpeg", "-y", "-i", staged_path, "-af", chain, dsp_path});
        processed = audio::AudioClip::decode(dsp_path);
    }

    double post_gain_db = 0.0;
    if (peak_mode) {
        report("Измерение пикового уровня после обработки…");
        const float peak_amp = peak_amplitude(processed);
        const double current_peak_db =
            peak_amp > 0.0f ? 20.0 * std::log10(static_cast<double>(peak_amp) + 1e-9) : -90.0;
        post_gain_db = final_target - current_peak_db;
    } else {
        report("Измерение громкости после обработки…");
        // The input's mask: the first FFmpeg run keeps the rate and the frame
        // count, and a mask of any other length is refused.
        const double post_lufs = masked_loudness(processed, speech_mask, frame_rate, channels);
        post_gain_db = std::isfinite(post_lufs) ? final_target - post_lufs : 0.0;
    }

    report("True-peak safe лимитер…");
    const std::string prenorm_path = output_path + ".prenorm.wav";
    {
        RemoveOnExit prenorm_file({prenorm_path});
        // The levelled signal, in the input's rate, width and channel count.
        export_gained_wav(processed, post_gain_db, reference, prenorm_path);
        processed = audio::AudioClip();
        run_limiter(prenorm_path, output_path, peak_mode ? final_target : -2.0);
    }

    VoiceResult result;
    result.output_path = output_path;
    result.measured_lufs = pre_lufs;
    result.gain_db = pre_gain_db + post_gain_db;
    return result;
}

}  // namespace talvern
