// The BS.1770 meter over libebur128 in its integrated-loudness mode.
#include "audio/loudness_meter.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <ebur128.h>

namespace audio {

struct LoudnessMeter::State {
    ebur128_state* st = nullptr;
    ~State() {
        if (st) ebur128_destroy(&st);
    }
};

LoudnessMeter::LoudnessMeter(int channels, int frame_rate)
    : state_(std::make_unique<State>()), channels_(channels) {
    if (channels < 1 || frame_rate < 1)
        throw std::runtime_error("The loudness meter needs at least one channel and a positive "
                                 "rate, not " + std::to_string(channels) + " channels at " +
                                 std::to_string(frame_rate) + " Hz.");
    state_->st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(frame_rate),
                              EBUR128_MODE_I);
    if (!state_->st)
        throw std::runtime_error("The loudness meter does not accept " + std::to_string(channels) +
                                 " channels at " + std::to_string(frame_rate) + " Hz.");
    // libebur128 already maps channel 0 to left and 1 to right at weight 1.0,
    // and a lone channel counts as left, so mono and stereo need no setup.
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const float* interleaved, std::size_t frames) {
    if (frames == 0) return;
    if (ebur128_add_frames_float(state_->st, interleaved, frames) != EBUR128_SUCCESS)
        throw std::runtime_error("The loudness meter rejected its input.");
}

double LoudnessMeter::integrated() const {
    double lufs = 0.0;
    if (ebur128_loudness_global(state_->st, &lufs) != EBUR128_SUCCESS)
        throw std::runtime_error("The loudness meter could not compute integrated loudness.");
    // libebur128 reports "no block passed the gates" as -HUGE_VAL.
    if (std::isinf(lufs) && lufs < 0) return -std::numeric_limits<double>::infinity();
    return lufs;
}

double integrated_loudness(const float* interleaved, std::size_t frames, int channels,
                           int frame_rate) {
    LoudnessMeter meter(channels, frame_rate);
    meter.add(interleaved, frames);
    return meter.integrated();
}

}  // namespace audio
