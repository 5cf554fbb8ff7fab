// Filter texts of the voice chain, character for character: the leveller and
// compressor at their worked values, the clamps, and the number texts under them.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "talvern/number_format.h"
#include "talvern/talvern.h"
#include "talvern/voice_chain_text.h"

using talvern::Talvern;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of worked values: a compression amount on the 0 to 100 scale and the exact leveller and
// compressor texts it must produce.
struct DynamicsRow {
    double compression;
    const char* leveller;    // with no noise floor
    const char* compressor;
};

// The rows fit f = 500 − 3.5c, a window of 31 − 0.18c made odd, m = 2 + 0.03c, ratio = 1 + 0.09c,
// release = 200 + 5c and a threshold of 10^((−6 − 0.18c)/20): at c = 50 that is −15 dB, 0.177828.
const DynamicsRow kDynamics[] = {
    {0, "dynaudnorm=f=500:g=31:p=0.95:m=2.00:t=0.000000",
     "acompressor=threshold=0.501187:ratio=1.00:attack=3:release=200:knee=8:detection=rms:makeup=1"},
    {10, "dynaudnorm=f=465:g=29:p=0.95:m=2.30:t=0.000000",
     "acompressor=threshold=0.407380:ratio=1.90:attack=3:release=250:knee=8:detection=rms:makeup=1"},
    // 412.5 ms ties to the even 412; the window 26.5 goes to 26, then odd 27.
    {25, "dynaudnorm=f=412:g=27:p=0.95:m=2.75:t=0.000000",
     "acompressor=threshold=0.298538:ratio=3.25:attack=3:release=325:knee=8:detection=rms:makeup=1"},
    {40, "dynaudnorm=f=360:g=25:p=0.95:m=3.20:t=0.000000",
     "acompressor=threshold=0.218776:ratio=4.60:attack=3:release=400:knee=8:detection=rms:makeup=1"},
    {50, "dynaudnorm=f=325:g=23:p=0.95:m=3.50:t=0.000000",
     "acompressor=threshold=0.177828:ratio=5.50:attack=3:release=450:knee=8:detection=rms:makeup=1"},
    // 237.5 ms ties to the even 238; the window 17.5 goes to 18, then 19.
    {75, "dynaudnorm=f=238:g=19:p=0.95:m=4.25:t=0.000000",
     "acompressor=threshold=0.105925:ratio=7.75:attack=3:release=575:knee=8:detection=rms:makeup=1"},
    {100, "dynaudnorm=f=150:g=13:p=0.95:m=5.00:t=0.000000",
     "acompressor=threshold=0.063096:ratio=10.00:attack=3:release=700:knee=8:detection=rms:makeup=1"},
};

// One-argument calls pass no noise floor, so t is 0.000000; the chain must be exactly leveller,
// comma, compressor.
TEST(DynamicsFilters, WorkedValues) {
    for (const auto& row : kDynamics) {
        SCOPED_TRACE(row.compression);
        EXPECT_EQ(Talvern::_dynaudnorm_filter(row.compression), row.leveller);
        EXPECT_EQ(Talvern::_acompressor_filter(row.compression), row.compressor);
        EXPECT_EQ(Talvern::_compression_chain(row.compression),
                  std::string(row.leveller) + "," + row.compressor);
    }
}

// A floor of -50 dB is fixed so that the two chains differ only in the compression amount.
TEST(DynamicsFilters, CompressionOutsideTheRangeIsClamped) {
    // Below 0 acts as 0; above 100, infinity and not-a-number act as 100.
    const struct {
        double compression;
        double acts_as;
    } cases[] = {{-5, 0}, {-kInf, 0}, {100.5, 100}, {1e9, 100}, {kInf, 100}, {kNaN, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compression);
        EXPECT_EQ(Talvern::_compression_chain(c.compression, -50.0),
                  Talvern::_compression_chain(c.acts_as, -50.0));
    }
}

// 200 + 5 × 42.5 = 412.5 is exactly representable, so the tie rule, not float error, decides the
// text.
TEST(DynamicsFilters, ReleaseTieGoesToEven) {
    // compression 42.5 gives a release of exactly 412.5 ms.
    EXPECT_NE(Talvern::_acompressor_filter(42.5).find(":release=412:"), std::string::npos)
        << Talvern::_acompressor_filter(42.5);
}

// Steps of 0.25 are exact in binary, so the loop visits all 401 amounts from 0 to 100, both ends
// included.
TEST(DynamicsFilters, WindowIsAlwaysOddAndInRange) {
    for (double c = 0.0; c <= 100.0; c += 0.25) {
        const std::string text = Talvern::_dynaudnorm_filter(c);
        const auto g = text.find(":g=");
        const int window = std::stoi(text.substr(g + 3));
        EXPECT_EQ(window % 2, 1) << text;
        EXPECT_GE(window, 13) << text;
        EXPECT_LE(window, 31) << text;
    }
}

// The rows fit t = 10^((floor + 6)/20) capped at 0.5, and 0 when the floor is absent or not
// finite: -80 gives 10^(-3.7) = 0.000200, -12.1 gives 0.495450, and -12 would reach 0.501187 so it
// stops at 0.5.
TEST(DynamicsFilters, LevellerThresholdFollowsNoiseFloor) {
    const struct {
        std::optional<double> floor;
        const char* t;
    } cases[] = {
        {std::nullopt, "0.000000"}, {-kInf, "0.000000"}, {kNaN, "0.000000"}, {kInf, "0.000000"},
        {-80.0, "0.000200"},        {-60.0, "0.001995"}, {-50.0, "0.006310"}, {-30.0, "0.063096"},
        {-12.1, "0.495450"},        {-12.0, "0.500000"}, {-3.0, "0.500000"},  {20.0, "0.500000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.floor ? std::to_string(*c.floor) : "absent");
        // Only t changes with the floor.
        EXPECT_EQ(Talvern::_dynaudnorm_filter(50, c.floor),
                  std::string("dynaudnorm=f=325:g=23:p=0.95:m=3.50:t=") + c.t);
    }
}

// A -50 dB floor gives t = 10^(-44/20) = 0.006310, the same as in the leveller test above.
TEST(DynamicsFilters, CompleteChains) {
    EXPECT_EQ(Talvern::_compression_chain(50, -50.0),
              "dynaudnorm=f=325:g=23:p=0.95:m=3.50:t=0.006310,acompressor=threshold=0.177828:"
              "ratio=5.50:attack=3:release=450:knee=8:detection=rms:makeup=1");
    EXPECT_EQ(Talvern::_compression_chain(0),
              "dynaudnorm=f=500:g=31:p=0.95:m=2.00:t=0.000000,acompressor=threshold=0.501187:"
              "ratio=1.00:attack=3:release=200:knee=8:detection=rms:makeup=1");
}

// Amounts scale the filters: nr 0.5 gives 0.01 + 19.99 × 0.5 = 10.005, printed 10.00; eq 0.6 gives
// -5 × 0.6 = -3 dB at 300 Hz, 4 × 0.6 = 2.4 dB of treble and a de-esser of 0.5 × 0.6 = 0.3; comp
// 0.4 picks the compression-40 row; t uses floor plus pre-gain, 10^((-58.3 + 6.5 + 6)/20) =
// 0.005129.
TEST(VoiceChainText, WorkedExample) {
    // nr 0.5, comp 0.4, eq 0.6; floor -58.3 dB, speech -29.5 LUFS -> pre-gain 6.5 dB.
    EXPECT_EQ(talvern::voice_chain_filter(0.5, 0.4, 0.6, -58.3, 6.5),
              "afftdn=nf=-58.30:nr=10.00,highpass=f=80,equalizer=f=300:width_type=q:width=1.4:"
              "g=-3.0000,treble=f=4000:g=2.4000,deesser=i=0.3000:m=0.50:f=0.5,"
              "dynaudnorm=f=360:g=25:p=0.95:m=3.20:t=0.005129,acompressor=threshold=0.218776:"
              "ratio=4.60:attack=3:release=400:knee=8:detection=rms:makeup=1");
}

TEST(VoiceChainText, AllAmountsZeroKeepsEveryFilterAtItsWeakest) {
    // Zero eq gives -5 × 0 = -0.0, and the text keeps that sign as g=-0.0000; nr bottoms out at
    // 0.01; t is 10^(-54/20) = 0.001995.
    EXPECT_EQ(talvern::voice_chain_filter(0, 0, 0, -60.0, 0.0),
              "afftdn=nf=-60.00:nr=0.01,highpass=f=80,equalizer=f=300:width_type=q:width=1.4:"
              "g=-0.0000,treble=f=4000:g=0.0000,deesser=i=0.0000:m=0.50:f=0.5,"
              "dynaudnorm=f=500:g=31:p=0.95:m=2.00:t=0.001995,acompressor=threshold=0.501187:"
              "ratio=1.00:attack=3:release=200:knee=8:detection=rms:makeup=1");
}

// Amounts are clamped to 0..1, with not-a-number and infinity landing on 1, so those texts equal
// the all-ones text.
TEST(VoiceChainText, AmountsAreClamped) {
    const std::string full = talvern::voice_chain_filter(1, 1, 1, -50.0, 0.0);
    const std::string none = talvern::voice_chain_filter(0, 0, 0, -50.0, 0.0);
    EXPECT_NE(full.find("nr=20.00"), std::string::npos) << full;
    EXPECT_NE(full.find("g=-5.0000"), std::string::npos) << full;
    EXPECT_NE(full.find("treble=f=4000:g=4.0000"), std::string::npos) << full;
    EXPECT_NE(full.find("deesser=i=0.5000"), std::string::npos) << full;
    EXPECT_EQ(talvern::voice_chain_filter(1.5, 7, 2, -50.0, 0.0), full);
    EXPECT_EQ(talvern::voice_chain_filter(kNaN, kNaN, kNaN, -50.0, 0.0), full);
    EXPECT_EQ(talvern::voice_chain_filter(kInf, kInf, kInf, -50.0, 0.0), full);
    EXPECT_EQ(talvern::voice_chain_filter(-0.5, -1, -kInf, -50.0, 0.0), none);
}

// nf is the floor clamped to -80..-20, while t takes the unclamped floor plus pre-gain: -20 with
// -3 gives 10^(-17/20) = 0.141254, and -10 with 0 would pass 0.5 so it stays at 0.5.
TEST(VoiceChainText, DenoiserFloorIsClampedLevellerFloorIsNot) {
    const struct {
        double floor, pre_gain;
        const char* nf;
        const char* t;
    } cases[] = {
        // Digital silence in the pauses: about -120 dB; the denoiser stops at -80,
        // the leveller's threshold follows the staged floor.
        {-119.99999131, 0.0, "nf=-80.00", "t=0.000002"},
        {-119.99999131, 20.0, "nf=-80.00", "t=0.000020"},
        {-10.0, 0.0, "nf=-20.00", "t=0.500000"},
        {-20.0, -3.0, "nf=-20.00", "t=0.141254"},
        {-60.0, 6.0, "nf=-60.00", "t=0.003981"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.floor);
        const std::string text = talvern::voice_chain_filter(0, 0, 0, c.floor, c.pre_gain);
        // rfind at position 0 checks that the text starts with the denoiser.
        EXPECT_EQ(text.rfind(std::string("afftdn=") + c.nf + ":", 0), 0u) << text;
        EXPECT_NE(text.find(std::string(":") + c.t + ",acompressor"), std::string::npos) << text;
    }
}

// The limit is 10^(dB/20) at six decimals: -2 dB gives 0.794328.
TEST(VoiceChainText, LimiterAndTargets) {
    EXPECT_EQ(talvern::limiter_filter(-2.0), "alimiter=limit=0.794328:level=false");
    EXPECT_EQ(talvern::limiter_filter(-1.0), "alimiter=limit=0.891251:level=false");
    EXPECT_EQ(talvern::limiter_filter(0.0), "alimiter=limit=1.000000:level=false");
    EXPECT_EQ(talvern::limiter_filter(-24.0), "alimiter=limit=0.063096:level=false");

    // Loudness targets clamp to -70..-1 LUFS and peak targets to -24..0 dB, with not-a-number
    // going to the upper end; only the exact lowercase text peak_db selects peak mode, so upper
    // case, a trailing space or an empty mode fall back to the loudness range.
    const struct {
        double target;
        const char* mode;
        double clamped;
    } cases[] = {
        {-80, "lufs", -70},   {-0.5, "lufs", -1},      {-23, "lufs", -23},   {kNaN, "lufs", -1},
        {-kInf, "lufs", -70}, {3, "peak_db", 0},       {-30, "peak_db", -24}, {-1, "peak_db", -1},
        {kNaN, "peak_db", 0}, {-0.5, "PEAK_DB", -1},   {-0.5, "peak_db ", -1}, {-80, "", -70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.target));
        EXPECT_EQ(talvern::clamp_target(c.target, c.mode), c.clamped);
    }
    EXPECT_TRUE(talvern::is_peak_mode("peak_db"));
    EXPECT_FALSE(talvern::is_peak_mode("Peak_db"));
    EXPECT_FALSE(talvern::is_peak_mode("lufs"));
}

// Rounding works on the exact binary value with ties to even: 0.125 and 412.5 are exact ties and
// go down to even, 2.675 is stored just below its tie and drops to 2.67, and -0.0 keeps its sign.
TEST(NumberFormat, FixedPoint) {
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {412.5, 0, "412"},         {413.5, 0, "414"},      {0.125, 2, "0.12"},   {0.375, 2, "0.38"},
        {-0.0, 4, "-0.0000"},      {0.0, 4, "0.0000"},     {2.675, 2, "2.67"},   // 2.67499999...
        {0.01 + 19.99 * 0.5, 2, "10.00"},                  {-58.3, 2, "-58.30"}, {1.0, 6, "1.000000"},
        {0.0000005, 6, "0.000000"},  // 4.99999...e-7 in binary
        {1e20, 2, "100000000000000000000.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(talvern::format_fixed(c.value, c.decimals), c.text);
    }
}

TEST(NumberFormat, RoundDecimals) {
    EXPECT_EQ(talvern::round_decimals(0.125, 2), 0.12);
    EXPECT_EQ(talvern::round_decimals(0.175, 2), 0.17);  // 0.17499999... in binary
    EXPECT_EQ(talvern::round_decimals(-2.5, 0), -2.0);
    EXPECT_EQ(talvern::round_decimals(0.123456, 3), 0.123);
}

// Only exact halves are ties: 412.49999999999994 is just below one and goes down,
// 0.5000000000000001 is just above and goes up, and -0.5 goes to 0.
TEST(NumberFormat, RoundHalfEven) {
    const struct {
        double value;
        long long rounded;
    } cases[] = {{412.5, 412}, {237.5, 238}, {26.5, 26}, {17.5, 18}, {2.5, 2},
                 {3.5, 4},     {-0.5, 0},    {-1.5, -2}, {412.49999999999994, 412}, {0.5000000000000001, 1}};
    for (const auto& c : cases) EXPECT_EQ(talvern::round_half_even(c.value), c.rounded) << c.value;
}

// The cases show the shortest text that reads back as the same double, with .0 added to whole
// values, exponent form below 1e-4 and from 1e16 up, exponents of at least two digits, and inf,
// -inf and nan.
TEST(NumberFormat, HeaderNumberText) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {-23.0, "-23.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {6.5 + 1.1, "7.6"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "1e-05"},
        {-1.2345e-7, "-1.2345e-07"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {123.456, "123.456"},
        {-kInf, "-inf"},
        {kInf, "inf"},
        {kNaN, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(talvern::number_text(c.value), c.text);
}

// Not-a-number ends at the upper bound, and infinity ends at -1 for the range -70..-1.
TEST(NumberFormat, ClampUpperFirst) {
    EXPECT_EQ(talvern::clamp_upper_first(0.5, 0, 1), 0.5);
    EXPECT_EQ(talvern::clamp_upper_first(-2, 0, 1), 0);
    EXPECT_EQ(talvern::clamp_upper_first(2, 0, 1), 1);
    EXPECT_EQ(talvern::clamp_upper_first(kNaN, 0, 1), 1);
    EXPECT_EQ(talvern::clamp_upper_first(-kInf, 0, 1), 0);
    EXPECT_EQ(talvern::clamp_upper_first(kInf, -70, -1), -1);
}

}  // namespace
