// One signal's integrated loudness from parts metered side by side (libebur128).
#include "audio/split_loudness.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <ebur128.h>

namespace audio {

namespace {

// A block counts when its energy reaches -70 LUFS; a block this close above
// the gate is taken as possibly below it.
constexpr double kGateLufs = -70.0;
constexpr double kGateMargin = 1e-6;
constexpr double kWarmUpSeconds = 2.0;
constexpr int kJointBlocks = 4;  // 400 ms blocks straddling a joint, 100 ms apart

// The meter's block step and the length of its ring of filtered frames, as
// libebur128 sizes them for its 400 ms window.
struct Grid {
    std::int64_t step;  // frames in 100 ms
    std::int64_t ring;  // frames in the 400 ms ring, a whole number of steps
};

Grid grid_for(int frame_rate) {
    const std::int64_t step = (frame_rate + 5) / 10;
    std::int64_t ring = static_cast<std::int64_t>(frame_rate) * 400 / 1000;
    if (ring % step) ring += step - ring % step;
    return {step, ring};
}

}  // namespace

struct SplitLoudness::Part {
    ebur128_state* st = nullptr;
    std::int64_t first = 0, last = 0;
    std::int64_t joint = -1;  // where this part's own blocks begin; -1 for the first part
    std::int64_t pos = 0;     // the next frame this part reads
    std::int64_t step = 0;    // frames per 100 ms block step
    int joint_blocks = 0;     // blocks across the joint seen so far
    bool quiet_joint = false;
    ~Part() {
        if (st) ebur128_destroy(&st);
    }
};

SplitLoudness::SplitLoudness(int channels, int frame_rate, std::int64_t frames, int parts,
                             double min_part_seconds)
    : channels_(channels) {
    if (channels < 1 || frame_rate < 1)
        throw std::runtime_error("The loudness meter needs at least one channel and a positive "
                                 "rate, not " + std::to_string(channels) + " channels at " +
                                 std::to_string(frame_rate) + " Hz.");
    frames = std::max<std::int64_t>(frames, 0);
    const Grid g = grid_for(frame_rate);
    // Warm-up and joints on the ring's boundaries: a part then fills the
    // ring at the same positions as one meter would, and sums its blocks in
    // the same order.
    const std::int64_t warm_up =
        (static_cast<std::int64_t>(std::ceil(kWarmUpSeconds * frame_rate)) + g.ring - 1) / g.ring * g.ring;
    const double min_frames = std::max(min_part_seconds, 1.0) * frame_rate;
    int n = std::max(1, parts);
    if (static_cast<double>(frames) < 2 * min_frames) n = 1;
    else n = std::min<std::int64_t>(n, static_cast<std::int64_t>(static_cast<double>(frames) / min_frames));

    std::vector<std::int64_t> joints;  // joint k begins part k + 1
    for (int k = 1; k < n; ++k) {
        const std::int64_t at = frames * k / n / g.ring * g.ring;
        const std::int64_t before = joints.empty() ? 0 : joints.back();
        // Room for the warm-up, and for the joint blocks on either side.
        if (at < warm_up || at - before < 8 * g.step || frames - at < 8 * g.step) {
            joints.clear();
            break;
        }
        joints.push_back(at);
    }
    for (std::size_t k = 0; k <= joints.size(); ++k) {
        auto p = std::make_unique<Part>();
        if (k > 0) {
            p->joint = joints[k - 1];
            p->first = p->joint - warm_up;
        }
        p->pos = p->first;
        p->step = g.step;
        // The earlier part stops short of the blocks the later one keeps.
        p->last = k < joints.size() ? joints[k] - g.step : frames;
        p->st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(frame_rate),
                             EBUR128_MODE_I);
        if (!p->st)
            throw std::runtime_error("The loudness meter does not accept " + std::to_string(channels) +
                                     " channels at " + std::to_string(frame_rate) + " Hz.");
        parts_.push_back(std::move(p));
    }
}

SplitLoudness::~SplitLoudness() = default;

std::int64_t SplitLoudness::first(int part) const { return parts_.at(static_cast<std::size_t>(part))->first; }
std::int64_t SplitLoudness::last(int part) const { return parts_.at(static_cast<std::size_t>(part))->last; }

namespace {

int add_frames(ebur128_state* st, const float* src, std::size_t frames) {
    return ebur128_add_frames_float(st, src, frames);
}
int add_frames(ebur128_state* st, const std::int16_t* src, std::size_t frames) {
    return ebur128_add_frames_short(st, src, frames);
}

}  // namespace

template <typename Sample>
void SplitLoudness::feed(int part, const Sample* interleaved, std::size_t frames) {
    Part& p = *parts_.at(static_cast<std::size_t>(part));
    std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(frames), p.last - p.pos);
    for (;;) {
        const bool at_joint = p.joint >= 0 && p.joint_blocks < kJointBlocks;
        // Up to the end of the next block across the joint, or to the end.
        const std::int64_t stop = at_joint ? p.joint + p.joint_blocks * p.step : p.last;
        const std::int64_t take = std::min(n, stop - p.pos);
        if (take > 0) {
            if (add_frames(p.st, interleaved, static_cast<std::size_t>(take)) != EBUR128_SUCCESS)
                throw std::runtime_error("The loudness meter rejected its input.");
            interleaved += take * channels_;
            p.pos += take;
            n -= take;
        }
        if (!at_joint || p.pos != stop) return;
        // The block that has just ended straddles the joint; its energy is
        // the momentary loudness of this moment.
        double lufs = -HUGE_VAL;
        if (ebur128_loudness_momentary(p.st, &lufs) != EBUR128_SUCCESS || !(lufs >= kGateLufs + kGateMargin))
            p.quiet_joint = true;
        if (++p.joint_blocks == kJointBlocks) {
            // Keep these four, the latest blocks counted, and nothing of the
            // warm-up; then keep everything again.
            ebur128_set_max_history(p.st, 100 * kJointBlocks);
            ebur128_set_max_history(p.st, ULONG_MAX);
        }
    }
}

void SplitLoudness::add(int part, const float* interleaved, std::size_t frames) {
    feed(part, interleaved, frames);
}

void SplitLoudness::add(int part, const std::int16_t* interleaved, std::size_t frames) {
    feed(part, interleaved, frames);
}

std::optional<double> SplitLoudness::integrated() const {
    std::vector<ebur128_state*> states;
    for (const auto& p : parts_) {
        if (p->pos != p->last) throw std::logic_error("A part of the signal has not been metered to its end.");
        if (p->quiet_joint) return std::nullopt;
        states.push_back(p->st);
    }
    double lufs = 0.0;
    if (ebur128_loudness_global_multiple(states.data(), states.size(), &lufs) != EBUR128_SUCCESS)
        throw std::runtime_error("The loudness meter could not compute integrated loudness.");
    if (std::isinf(lufs) && lufs < 0) return -std::numeric_limits<double>::infinity();
    return lufs;
}

}  // namespace audio
