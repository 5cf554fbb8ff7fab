// The integrated loudness of one long signal, measured in parts on several threads.
//
// The BS.1770 meter filters sample after sample, so one meter over a long
// recording keeps one core busy while the others wait. SplitLoudness cuts the
// signal in time into parts that separate threads feed at once, and combines
// their 400 ms blocks in libebur128's own gating.
//
// At each joint the later part's meter starts two seconds early, so that its
// filter has settled by the joint, and it keeps the four blocks that straddle
// the joint while the earlier part stops short of them: every block of the
// whole signal is counted once, in order, with the energy one meter would
// give it. The result equals one meter's to within rounding (the settled
// filter may differ from one meter's in the last bits).
//
// A block is only counted when it is louder than -70 LUFS, and the later part
// can only keep whole runs of its latest four counted blocks. When a block at
// a joint is that quiet, integrated() says so, and the signal has to be
// measured in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace audio {

class SplitLoudness {
public:
    // Plans up to `parts` parts of a signal of `frames` frames, each at least
    // `min_part_seconds` long; fewer (down to one) for a shorter signal.
    // Throws std::runtime_error when the meter rejects the channel count or rate.
    SplitLoudness(int channels, int frame_rate, std::int64_t frames, int parts,
                  double min_part_seconds = 20.0);
    ~SplitLoudness();
    SplitLoudness(const SplitLoudness&) = delete;
    SplitLoudness& operator=(const SplitLoudness&) = delete;

    int parts() const { return static_cast<int>(parts_.size()); }
    // The frames part k reads, in order and all of them: [first(k), last(k)).
    // Parts overlap; the last part ends with the signal.
    std::int64_t first(int part) const;
    std::int64_t last(int part) const;

    // Feeds part k its next frames (interleaved). Different parts may be fed
    // from different threads at once; one part from one thread at a time.
    // Frames past last(k) are ignored. Throws std::runtime_error when the
    // meter rejects its input. 16-bit integers have full scale at 32768: the
    // meter reads s / 32768, exactly the value a float conversion by 2^-15 gives.
    void add(int part, const float* interleaved, std::size_t frames);
    void add(int part, const std::int16_t* interleaved, std::size_t frames);

    // Once every part has had all its frames: the integrated loudness in LUFS
    // (-infinity when no block passes the gates), or nothing when a block at a
    // joint was too quiet to be told apart (see above). Throws
    // std::logic_error when a part is short of frames.
    std::optional<double> integrated() const;

private:
    struct Part;
    template <typename Sample>
    void feed(int part, const Sample* interleaved, std::size_t frames);

    int channels_;
    std::vector<std::unique_ptr<Part>> parts_;
};

}  // namespace audio
