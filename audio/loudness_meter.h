// Integrated loudness after ITU-R BS.1770 (libebur128), one meter per measurement.
#pragma once

#include <cstddef>
#include <memory>

namespace audio {

// Integrated loudness in LUFS of `frames` frames of interleaved (frames-first)
// 32-bit float samples with full scale at 1.0. Mono and stereo channels weigh
// 1.0 (from the third channel on, libebur128's 5.1 weights apply). Returns
// -infinity when no block passes the gates. Throws std::runtime_error when the
// meter rejects the input (bad rate, channel count).
double integrated_loudness(const float* interleaved, std::size_t frames, int channels,
                           int frame_rate);

// The same meter fed piece by piece, for callers that produce their frames in
// chunks instead of holding one interleaved array.
class LoudnessMeter {
public:
    LoudnessMeter(int channels, int frame_rate);  // throws std::runtime_error on a rejection
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    void add(const float* interleaved, std::size_t frames);  // throws on a rejection
    double integrated() const;                               // LUFS, -infinity without blocks
    int channels() const { return channels_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    int channels_;
};

}  // namespace audio
