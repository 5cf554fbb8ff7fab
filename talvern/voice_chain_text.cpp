/*
 * Builds the voice chain's FFmpeg filter texts and clamps its target; every number goes through
 * format_fixed, so the texts ignore the locale.
 */
#include "talvern/voice_chain_text.h"

#include <cmath>

#include "talvern/number_format.h"
#include "talvern/talvern.h"

namespace talvern {

bool is_peak_mode(const std::string& target_mode) { return target_mode == "peak_db"; }

double clamp_target(double target, const std::string& target_mode) {
    return is_peak_mode(target_mode) ? clamp_upper_first(target, -24.0, 0.0)
                                     : clamp_upper_first(target, -70.0, -1.0);
}

std::string voice_chain_filter(double nr_amount, double comp_amount, double eq_deess_amount,
                               double noise_floor_db, double pre_gain_db) {
    const double nr = clamp_upper_first(nr_amount, 0.0, 1.0);
    const double comp = clamp_upper_first(comp_amount, 0.0, 1.0);
    const double eq = clamp_upper_first(eq_deess_amount, 0.0, 1.0);

    // The denoiser gets the floor of the input as measured; the leveller sees
    // the signal after staging, so its floor moves with the pre-gain.
    const double afftdn_nf = clamp_upper_first(noise_floor_db, -80.0, -20.0);
    // An amount of 0 gives 0.01 and an amount of 1 gives 20.00.
    const double afftdn_nr = 0.01 + 19.99 * nr;
    const double mud_cut_db = -5.0 * eq;  // -0.0 at eq 0, written "-0.0000"
    // An eq of 0.5 gives a 2 dB shelf, a 0.25 de-esser intensity and a -2.5 dB mud cut.
    const double shelf_gain = 4.0 * eq;
    const double deess_intensity = 0.5 * eq;
    const double deess_max = 0.5;

    // The leveller's floor is the measured floor plus the pre-gain: a -50 dB floor with a +6 dB
    // pre-gain gives -44.
    return "afftdn=nf=" + format_fixed(afftdn_nf, 2) + ":nr=" + format_fixed(afftdn_nr, 2) +
           ",highpass=f=80,equalizer=f=300:width_type=q:width=1.4:g=" + format_fixed(mud_cut_db, 4) +
           ",treble=f=4000:g=" + format_fixed(shelf_gain, 4) + ",deesser=i=" +
           format_fixed(deess_intensity, 4) + ":m=" + format_fixed(deess_max, 2) + ":f=0.5," +
           Talvern::_compression_chain(comp * 100.0, noise_floor_db + pre_gain_db);
}

std::string limiter_filter(double ceiling_db) {
    // A ceiling of -2 dB gives a limit of 10^(-0.1), written 0.794328.
    return "alimiter=limit=" + format_fixed(std::pow(10.0, ceiling_db / 20.0), 6) + ":level=false";
}

}  // namespace talvern
