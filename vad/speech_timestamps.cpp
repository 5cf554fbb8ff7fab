/*
 * Turns per-window speech probabilities into speech ranges in samples.
 * timestamps_from_probabilities runs one pass over the windows: a segment opens when a probability
 * reaches threshold and closes after enough quiet below neg_threshold. Segments longer than the
 * maximum are cut at a recorded silence. Kept segments are then padded, and a gap too short for
 * both pads is split between its two neighbours. get_speech_timestamps checks the rate, strides
 * the audio down to the model's 16 kHz, gets probabilities from the model, runs the scan and
 * scales positions back to the caller's rate.
 */
#include "vad/speech_timestamps.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "vad/silero_model.h"

namespace vad {

namespace {

// Python's floor division for the shared-padding step.
std::int64_t floor_half(std::int64_t x) { return x >= 0 ? x / 2 : -((-x + 1) / 2); }

// An empty start means no segment is open; end is only meaningful once the segment has been
// closed.
struct Segment {
    std::optional<std::int64_t> start;
    std::int64_t end = 0;
};

}  // namespace

std::vector<SpeechTimestamp> timestamps_from_probabilities(const std::vector<float>& probs,
                                                           std::int64_t n_samples,
                                                           const TimestampOptions& o) {
    const double rate = SileroModel::kSampleRate;
    const std::int64_t window = SileroModel::kWindow;
    const double min_speech_samples = rate * o.min_speech_duration_ms / 1000;
    const double speech_pad_samples = rate * o.speech_pad_ms / 1000;
    // One window and both pads are subtracted so that a padded segment fits within the maximum,
    // e.g. 30 s with 30 ms pads gives 480000 - 512 - 960 = 478528 samples. The default infinity
    // means no cut ever happens.
    const double max_speech_samples =
        rate * o.max_speech_duration_s - static_cast<double>(window) - 2 * speech_pad_samples;
    const double min_silence_samples = rate * o.min_silence_duration_ms / 1000;
    const double min_silence_samples_at_max_speech = rate * o.min_silence_at_max_speech / 1000;
    const double threshold = o.threshold;
    // Hysteresis: threshold 0.5 closes below 0.35; threshold 0.1 would give -0.05, which is raised
    // to 0.01.
    const double neg_threshold = o.neg_threshold ? *o.neg_threshold : std::max(threshold - 0.15, 0.01);

    bool triggered = false;
    std::vector<Segment> speeches;
    Segment current;
    // 0 stands for "unset", as in the original: no silence can begin at sample 0
    // because a segment only opens at a window that is then skipped.
    std::int64_t temp_end = 0, prev_end = 0, next_start = 0;
    // Silences inside the open segment that outlasted min_silence_at_max_speech; these are
    // candidate cut points.
    std::vector<std::pair<std::int64_t, std::int64_t>> possible_ends;  // (temp_end, silence length)

    // Called whenever a segment closes or is cut, so silences from the previous segment never mark
    // cuts in the next one.
    auto clear = [&] {
        prev_end = next_start = temp_end = 0;
        possible_ends.clear();
    };

    for (std::size_t i = 0; i < probs.size(); ++i) {
        const double p = probs[i];
        // Each probability covers 512 samples, so window i starts at sample 512*i.
        const std::int64_t cur = window * static_cast<std::int64_t>(i);

        // Speech is back after a tentative end: remember a long enough silence.
        if (p >= threshold && temp_end) {
            // The silence runs from the first quiet window to this window. At 16 kHz, 98 ms is
            // 1568 samples, so it needs at least four windows (2048).
            const std::int64_t silence = cur - temp_end;
            if (static_cast<double>(silence) > min_silence_samples_at_max_speech)
                possible_ends.emplace_back(temp_end, silence);
            temp_end = 0;
            // Marks where speech resumed after the last long silence; the legacy cut below reopens
            // here.
            if (next_start < prev_end) next_start = cur;
        }

        if (p >= threshold && !triggered) {
            triggered = true;
            current.start = cur;
            // Skipping the rest means the opening window can never trigger a cut or a close.
            continue;
        }

        // Maximum speech length reached: cut.
        if (triggered && static_cast<double>(cur - *current.start) > max_speech_samples) {
            if (o.use_max_poss_sil_at_max_speech && !possible_ends.empty()) {
                // The longest silence; the first one on ties.
                auto best = possible_ends.begin();
                for (auto it = possible_ends.begin(); it != possible_ends.end(); ++it)
                    if (it->second > best->second) best = it;
                const auto [end_at, duration] = *best;
                current.end = end_at;
                speeches.push_back(current);
                current = {};
                // The next segment starts where the chosen silence ended, e.g. end 8192 and length
                // 3072 give 11264.
                next_start = end_at + duration;
                if (next_start < end_at + cur)
                    current.start = next_start;
                else
                    triggered = false;
                clear();
            } else if (prev_end) {
                // The legacy rule: cut at the last silence that was long enough.
                current.end = prev_end;
                speeches.push_back(current);
                current = {};
                // If speech never resumed after prev_end, the scan returns to waiting; otherwise
                // the new segment starts where speech came back.
                if (next_start < prev_end)
                    triggered = false;
                else
                    current.start = next_start;
                clear();
            } else {
                // With no silence on record, a hard cut is made at this window; continue keeps
                // this window from also being treated as silence.
                current.end = cur;
                speeches.push_back(current);
                current = {};
                clear();
                triggered = false;
                continue;
            }
        }

        // Silence while in speech.
        if (p < neg_threshold && triggered) {
            // temp_end stays at the first quiet window. Windows between neg_threshold and
            // threshold neither reset it nor close the segment.
            if (!temp_end) temp_end = cur;
            const std::int64_t silence_now = cur - temp_end;
            if (!o.use_max_poss_sil_at_max_speech &&
                static_cast<double>(silence_now) > min_silence_samples_at_max_speech)
                prev_end = temp_end;
            // With 100 ms (1600 samples), silence_now goes 0, 512, 1024, 1536, 2048, so the
            // segment closes on the fifth quiet window.
            if (static_cast<double>(silence_now) < min_silence_samples) continue;
            current.end = temp_end;
            // Segments of 250 ms (4000 samples) or less are dropped, but the state still resets.
            if (static_cast<double>(current.end - *current.start) > min_speech_samples)
                speeches.push_back(current);
            current = {};
            clear();
            triggered = false;
            continue;
        }
    }

    // A segment still open at the end runs to the last sample if it is long enough.
    if (current.start && static_cast<double>(n_samples - *current.start) > min_speech_samples) {
        current.end = n_samples;
        speeches.push_back(current);
    }

    // Padding, in place and in order: each step sees the next segment's start
    // before it has been padded.
    std::vector<SpeechTimestamp> out(speeches.size());
    for (std::size_t i = 0; i < speeches.size(); ++i) {
        out[i].start = *speeches[i].start;
        out[i].end = speeches[i].end;
    }
    const double n = static_cast<double>(n_samples);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& s = out[i];
        // Only the first start is padded here; later starts are padded when their predecessor is
        // handled.
        if (i == 0) s.start = static_cast<std::int64_t>(std::max(0.0, static_cast<double>(s.start) - speech_pad_samples));
        if (i + 1 != out.size()) {
            auto& next = out[i + 1];
            const std::int64_t silence = next.start - s.end;
            if (static_cast<double>(silence) < 2 * speech_pad_samples) {
                // A short gap is split: a gap of 513 moves the end up by 256 and the next start
                // down by 256, leaving 1 sample between them.
                s.end += floor_half(silence);
                next.start = std::max<std::int64_t>(0, next.start - floor_half(silence));
            } else {
                // Long gaps get the full pad on both sides, clamped to [0, n_samples].
                s.end = static_cast<std::int64_t>(std::min(n, static_cast<double>(s.end) + speech_pad_samples));
                next.start = static_cast<std::int64_t>(
                    std::max(0.0, static_cast<double>(next.start) - speech_pad_samples));
            }
        } else {
            s.end = static_cast<std::int64_t>(std::min(n, static_cast<double>(s.end) + speech_pad_samples));
        }
    }
    return out;
}

std::vector<SpeechTimestamp> get_speech_timestamps(const std::vector<float>& audio,
                                                   const SileroModel& model,
                                                   const TimestampOptions& options) {
    const int rate = options.sampling_rate;
    // For example, 48000 gives step 3, while 44100 throws.
    if (rate <= 0 || rate % SileroModel::kSampleRate != 0)
        throw std::invalid_argument("The speech detector runs at 16000 Hz or a multiple of it, not at " +
                                    std::to_string(rate) + " Hz");
    const std::size_t step = static_cast<std::size_t>(rate / SileroModel::kSampleRate);

    std::vector<float> strided;
    const std::vector<float>* input = &audio;
    if (step > 1) {
        strided.reserve(audio.size() / step + 1);
        // Decimation keeps every step-th sample without filtering.
        for (std::size_t i = 0; i < audio.size(); i += step) strided.push_back(audio[i]);
        input = &strided;
    }

    const auto probs = model.probabilities(input->data(), input->size());
    // n_samples is the strided length, so a final open segment ends at the strided end before
    // scaling.
    auto result = timestamps_from_probabilities(probs, static_cast<std::int64_t>(input->size()), options);
    for (auto& s : result) {
        // For example, a start at 4096 with step 3 becomes 12288 at the caller's rate.
        s.start *= static_cast<std::int64_t>(step);
        s.end *= static_cast<std::int64_t>(step);
    }
    return result;
}

std::vector<SpeechTimestamp> get_speech_timestamps(const std::vector<float>& audio,
                                                   const SileroModel& model, int sampling_rate,
                                                   double threshold) {
    // All other fields keep TimestampOptions' defaults.
    TimestampOptions options;
    options.sampling_rate = sampling_rate;
    options.threshold = threshold;
    return get_speech_timestamps(audio, model, options);
}

}  // namespace vad
