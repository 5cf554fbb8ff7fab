// Number texts: fixed-point for FFmpeg filter options, shortest round-trip for headers.
#pragma once

#include <string>

namespace talvern {

// Fixed-point with exactly `decimals` digits after the point, correctly rounded
// from the exact double (an exact tie goes to the even digit), a negative zero
// keeping its sign ("-0.0000").
std::string format_fixed(double value, int decimals);

// Nearest integer, an exact tie going to the even neighbour (412.5 -> 412).
long long round_half_even(double value);

// `value` rounded to `decimals` decimals of its exact double value (ties to
// even), as the double nearest that decimal: 0.125 -> 0.12, 0.175 -> 0.17.
double round_decimals(double value, int decimals);

// The shortest text that reads back as the same double: positional for
// magnitudes in [1e-4, 1e16) with ".0" on whole values ("-23.0"), exponent form
// outside ("1e-05", "1.5e+16"), and "inf", "-inf", "nan".
std::string number_text(double value);

// Clamps to [lo, hi] by taking hi unless value < hi, then lo unless that > lo,
// so a value that is not a number ends at the upper bound.
double clamp_upper_first(double value, double lo, double hi);

}  // namespace talvern
