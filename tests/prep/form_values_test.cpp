// The small rules the preparation and delivery endpoints apply to form
// values: name suffixes, passed-through media types and trim positions.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "service/name_suffix.h"
#include "service/preparation.h"

namespace {

// Checks three service helpers with tables of inputs. name_suffix keeps the text from the last dot
// of the last path component, where leading dots of that component never count, so "..a.b" gives
// ".b" and ".mp4" gives nothing. pass_through_media_type keeps only the lower-cased type/subtype,
// with application/octet-stream when that part is blank. whole_ms reads decimal text and cuts it
// toward zero. It returns empty for unreadable text and throws overflow_error for any infinity.
TEST(NameSuffix, LastComponentLeadingDotsIgnored) {
    const std::pair<const char*, const char*> cases[] = {
        {"clip.MOV", ".MOV"},      {"archive.tar.gz", ".gz"}, {".mp4", ""},         {"..mp4", ""},
        {"...", ""},               {"take.", "."},            {"", ""},             {"noext", ""},
        {"dir.v2/noext", ""},      {"a/b/c.Mkv", ".Mkv"},     {"/x/.hidden.wav", ".wav"},
        {"..a.b", ".b"},
    };
    // Each failure is tagged with its input name, so the failing row shows in the output.
    for (const auto& [name, suffix] : cases) EXPECT_EQ(service::name_suffix(name), suffix) << name;
}

TEST(PassThroughMediaType, TypeAndSubtypeOnly) {
    EXPECT_EQ(service::pass_through_media_type("audio/mpeg"), "audio/mpeg");
    EXPECT_EQ(service::pass_through_media_type("Audio/MPEG; charset=binary"), "audio/mpeg");
    EXPECT_EQ(service::pass_through_media_type(""), "application/octet-stream");
    // A blank type before the semicolon counts as no type, so parameters alone do not stop the
    // fallback.
    EXPECT_EQ(service::pass_through_media_type("  ; x=y"), "application/octet-stream");
}

TEST(WholeMs, DecimalTextCutTowardZero) {
    // Single underscores between digits are accepted as grouping, and exponents work, so "1e3"
    // gives 1000. "1e-400" underflows to 0 and is not an error.
    const std::pair<const char*, double> ok[] = {
        {"0", 0.0},        {"12.9", 12.0},     {"-0.9", 0.0},    {"-1.5", -1.0},  {"2500.7", 2500.0},
        {" 1000\n", 1000.0}, {"+7", 7.0},      {"1_000", 1000.0}, {"1e3", 1000.0}, {".5", 0.0},
        {"3.", 3.0},       {"1.e2", 100.0},    {"1e-400", 0.0},
        // Far beyond 64 bits: held exactly as the (very large) whole number it is.
        {"1e30", 1e30},    {"-2e30", -2e30},
    };
    for (const auto& [text, value] : ok) {
        const auto v = service::whole_ms(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(*v, value) << text;
    }
    // Positive text must give a result with no sign bit.
    EXPECT_FALSE(std::signbit(*service::whole_ms("5")));

    // Underscores must sit singly between digits, exponents need digits on both sides, and no
    // spelling of NaN, hex or signs repeated is a number.
    for (const char* bad : {"abc", "", " ", "1,5", "1_", "_1", "1__0", "1._5", "0x10", "1e", "e5", ".",
                            "--1", "1 2", "nan", "NaN", "-nan", "inf5"}) {
        EXPECT_FALSE(service::whole_ms(bad).has_value()) << bad;
    }
}

// Infinity, whether spelled out or reached by overflow as in "1e999", throws instead of giving
// empty, so callers cannot turn it into a 400.
TEST(WholeMs, InfinityIsNotAnsweredAs400) {
    for (const char* text : {"inf", "-Infinity", "1e999", " INF "})
        EXPECT_THROW(service::whole_ms(text), std::overflow_error) << text;
}

}  // namespace
