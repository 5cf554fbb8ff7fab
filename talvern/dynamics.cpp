// The compression control mapped onto FFmpeg's leveller (dynaudnorm) and
// compressor (acompressor). Every option is a linear function of one strength
// x in 0..1; the ranges stop where speech would start to pump or where pauses
// would be lifted too far.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "proc/run_program.h"
#include "talvern/number_format.h"
#include "talvern/talvern.h"

namespace talvern {

namespace {

// compression 0..100 as a strength 0..1; not-a-number ends at full strength.
double strength(double compression) { return clamp_upper_first(compression / 100.0, 0.0, 1.0); }

// Linear threshold for the leveller: frames whose peak stays under a level 6 dB
// above the noise floor get no gain, so pauses are not pulled up. No floor, or
// one that is not finite, leaves the threshold off.
double leveller_threshold(std::optional<double> noise_floor_db) {
    if (!noise_floor_db || !std::isfinite(*noise_floor_db)) return 0.0;
    return std::min(0.5, std::pow(10.0, (*noise_floor_db + 6.0) / 20.0));
}

}  // namespace

std::string Talvern::_dynaudnorm_filter(double compression, std::optional<double> noise_floor_db) {
    const double x = strength(compression);
    const long long frame_ms = round_half_even(500.0 - 350.0 * x);
    long long window = round_half_even(31.0 - 18.0 * x);
    if (window % 2 == 0) window += 1;  // dynaudnorm needs an odd Gaussian window
    const double max_gain = 2.0 + 3.0 * x;
    return "dynaudnorm=f=" + std::to_string(frame_ms) + ":g=" + std::to_string(window) +
           ":p=0.95:m=" + format_fixed(max_gain, 2) + ":t=" +
           format_fixed(leveller_threshold(noise_floor_db), 6);
}

std::string Talvern::_acompressor_filter(double compression) {
    const double x = strength(compression);
    const double ratio = 1.0 + 9.0 * x;
    const double threshold_db = -6.0 - 18.0 * x;
    const double threshold = std::pow(10.0, threshold_db / 20.0);
    const double release_ms = 200.0 + 500.0 * x;
    return "acompressor=threshold=" + format_fixed(threshold, 6) + ":ratio=" + format_fixed(ratio, 2) +
           ":attack=3:release=" + format_fixed(release_ms, 0) + ":knee=8:detection=rms:makeup=1";
}

std::string Talvern::_compression_chain(double compression, std::optional<double> noise_floor_db) {
    return _dynaudnorm_filter(compression, noise_floor_db) + "," + _acompressor_filter(compression);
}

std::string Talvern::apply_dynaudnorm(const std::string& input_path, const std::string& output_path,
                                      double compression) {
    proc::run_program(
        {"ffmpeg", "-y", "-i", input_path, "-af", _dynaudnorm_filter(compression), output_path});
    return output_path;
}

}  // namespace talvern
