// The filter texts of the content-aware voice chain, apart from the engine so
// they can be checked character for character without running anything.
#pragma once

#include <string>

namespace talvern {

// Texts of target_mode: "peak_db" selects peak mode; anything else (letter case
// included) means LUFS mode.
bool is_peak_mode(const std::string& target_mode);

// The target clamped to -24..0 dBFS in peak mode, -70..-1 LUFS otherwise; a
// target that is not a number ends at the upper bound.
double clamp_target(double target, const std::string& target_mode);

// The first FFmpeg run's filter text: denoiser, high-pass, mud cut, presence
// shelf, de-esser, leveller and compressor. The amounts are clamped to 0..1
// here (not-a-number acts as 1); `noise_floor_db` is the floor measured on the
// input, `pre_gain_db` the staging gain applied before the filters.
std::string voice_chain_filter(double nr_amount, double comp_amount, double eq_deess_amount,
                               double noise_floor_db, double pre_gain_db);

// "alimiter=limit=<10^(ceiling/20), 6 decimals>:level=false".
std::string limiter_filter(double ceiling_db);

}  // namespace talvern
