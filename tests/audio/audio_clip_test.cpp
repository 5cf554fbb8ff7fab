// The clip's own operations: raw construction, sample access, length, slicing,
// joining, mixing to mono and the peak level.
#include "audio/audio_clip.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/audio/test_signals.h"

using audio::AudioClip;
using test_signals::clip_of;

TEST(AudioClip, FromRawRejectsWhatNoClipCanHold) {
    struct Case {
        std::size_t bytes;
        int rate, width, channels;
    };
    // Each case is expected to throw. In order: width 3; zero channels; zero rate; 6 bytes of
    // 2-byte stereo, which is 1.5 frames of 4 bytes; and 3 bytes when one 4-byte sample is needed.
    for (const Case c : {Case{6, 48000, 3, 1}, Case{4, 48000, 2, 0}, Case{4, 0, 2, 1},
                         Case{6, 48000, 2, 2}, Case{3, 48000, 4, 1}}) {
        EXPECT_THROW(AudioClip::from_raw(std::vector<std::uint8_t>(c.bytes), c.rate, c.width, c.channels),
                     std::runtime_error)
            << c.bytes << " bytes, " << c.rate << " Hz, width " << c.width << ", " << c.channels << " ch";
    }
}

TEST(AudioClip, SamplesAreSignedLittleEndianAtEveryWidth) {
    // Width 1 is read as signed, so 0x80 is -128 and 0xFF is -1. Four bytes of 1-byte stereo make
    // 2 frames.
    const AudioClip w1 = AudioClip::from_raw({0x80, 0x7F, 0xFF, 0x00}, 8000, 1, 2);
    EXPECT_EQ(w1.samples(), (std::vector<std::int32_t>{-128, 127, -1, 0}));
    EXPECT_EQ(w1.frame_count(), 2);

    // Little-endian: the bytes 00 80 form 0x8000, which is -32768, and 34 12 form 0x1234.
    const AudioClip w2 = AudioClip::from_raw({0x00, 0x80, 0xFF, 0x7F, 0x34, 0x12}, 8000, 2, 1);
    EXPECT_EQ(w2.samples(), (std::vector<std::int32_t>{-32768, 32767, 0x1234}));
    EXPECT_EQ(w2.sample(2), 0x1234);

    const AudioClip w4 = AudioClip::from_raw({0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}, 8000, 4, 1);
    EXPECT_EQ(w4.sample(0), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(w4.sample(1), std::numeric_limits<std::int32_t>::max());
    // Only two samples exist, so index 2 is out of range.
    EXPECT_THROW(w4.sample(2), std::out_of_range);
}

TEST(AudioClip, DurationIsRoundedToWholeMilliseconds) {
    struct Case {
        std::int32_t frames;
        int rate;
        std::int64_t ms;
    };
    // Expected value is frames*1000/rate rounded to the nearest whole number. For example, 47
    // frames at 48 kHz is 0.979 ms, giving 1, and 19175 frames is 399.479 ms, giving 399. Exact
    // halves go to the even neighbour: 24 frames (0.5 ms) gives 0, and 72 frames (1.5 ms) gives 2.
    for (const Case c : {Case{0, 48000, 0}, Case{48000, 48000, 1000}, Case{47, 48000, 1},
                         Case{23, 48000, 0}, Case{24, 48000, 0} /* 0.5: tie to even */,
                         Case{72, 48000, 2} /* 1.5 */, Case{441, 44100, 10}, Case{19199, 48000, 400},
                         Case{19175, 48000, 399}}) {
        const AudioClip clip = clip_of(std::vector<std::int32_t>(c.frames), c.rate, 2, 1);
        EXPECT_EQ(clip.duration_ms(), c.ms) << c.frames << " frames at " << c.rate;
    }
}

TEST(AudioClip, AdjacentSlicesJoinToTheWholeClip) {
    // At 44.1 kHz a millisecond is not a whole number of frames, which is where
    // gaps or overlaps would show.
    const AudioClip clip = test_signals::sine_clip(440, -6, 1.0, 44100, 2);
    AudioClip joined = clip.slice_ms(0, 0);
    // The 7 ms steps run 0..7, 7..14, and so on up to 994..1001. The last slice ends past the clip
    // and must be cut at its end. Equal raw bytes prove neighbouring slices neither skip nor
    // repeat a frame.
    for (std::int64_t ms = 0; ms < 1000; ms += 7) joined = joined.concat(clip.slice_ms(ms, ms + 7));
    EXPECT_EQ(joined.raw(), clip.raw());
    // 10 ms at 44.1 kHz is frame 441, and 11 ms is 485.1, which cuts at 485. That leaves frames
    // 441 to 484, or 44 frames.
    EXPECT_EQ(clip.slice_ms(10, 11).frame_count(), 44);  // frames 441..484
    // Samples are interleaved, so frame 441 of a stereo clip begins at sample index 882.
    EXPECT_EQ(clip.slice_ms(10, 11).sample(0), clip.sample(441 * 2));
}

TEST(AudioClip, SlicesAtAndPastTheEnd) {
    const AudioClip clip = test_signals::sine_clip(440, -6, 1.0, 48000, 1);
    // 900 ms is frame 43200 at 48 kHz, and the end is held to frame 48000, leaving 4800 frames
    // (100 ms).
    const AudioClip tail = clip.slice_ms(900, 5000);
    EXPECT_EQ(tail.frame_count(), 4800);
    EXPECT_EQ(tail.duration_ms(), 100);
    EXPECT_EQ(tail.sample(0), clip.sample(43200));
    // A start at or past the end, or an end before the start, gives an empty slice. A negative
    // start is taken as 0, so -50..10 ms yields 480 frames. Even an empty slice keeps the source's
    // rate.
    EXPECT_EQ(clip.slice_ms(1000, 2000).frame_count(), 0);
    EXPECT_EQ(clip.slice_ms(1500, 2000).frame_count(), 0);
    EXPECT_EQ(clip.slice_ms(500, 400).frame_count(), 0);
    EXPECT_EQ(clip.slice_ms(-50, 10).frame_count(), 480);
    EXPECT_EQ(clip.slice_ms(1000, 2000).frame_rate(), 48000);
}

TEST(AudioClip, ConcatenationKeepsOrderAndRefusesMixedFormats) {
    const AudioClip a = clip_of({1, 2, 3, 4}, 16000, 2, 2);
    const AudioClip b = clip_of({5, 6}, 16000, 2, 2);
    EXPECT_EQ(a.concat(b).samples(), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(b.concat(a).samples(), (std::vector<std::int32_t>{5, 6, 1, 2, 3, 4}));
    // Rate, width and channel count are each checked on their own; a mismatch in any one of them
    // throws.
    EXPECT_THROW(a.concat(clip_of({5, 6}, 48000, 2, 2)), std::runtime_error);
    EXPECT_THROW(a.concat(clip_of({5, 6}, 16000, 4, 2)), std::runtime_error);
    EXPECT_THROW(a.concat(clip_of({5, 6}, 16000, 2, 1)), std::runtime_error);
    // An empty clip adds nothing, whatever its format.
    EXPECT_EQ(AudioClip().concat(a).samples(), a.samples());
    // The empty clip takes on the other clip's format as well as its samples.
    EXPECT_EQ(AudioClip().concat(a).channels(), 2);
    EXPECT_EQ(a.concat(AudioClip()).samples(), a.samples());
}

TEST(AudioClip, MonoIsTheMeanOfTheChannelsRoundedHalfUp) {
    const AudioClip stereo = clip_of({100, 301, -100, -301, -32768, 32767, -32768, -32768}, 22050, 2, 2);
    const AudioClip mono = stereo.to_mono();
    EXPECT_EQ(mono.channels(), 1);
    EXPECT_EQ(mono.frame_rate(), 22050);
    EXPECT_EQ(mono.sample_width(), 2);
    // Frame by frame: (100+301)/2 = 200.5 rounds up to 201; (-100-301)/2 = -200.5 rounds up to
    // -200; (-32768+32767)/2 = -0.5 rounds to 0; two -32768s stay -32768.
    EXPECT_EQ(mono.samples(), (std::vector<std::int32_t>{201, -200, 0, -32768}));

    const AudioClip three = clip_of({-128, -128, -128, 127, 127, 126}, 8000, 1, 3);
    // With three channels, the second frame is (127+127+126)/3 = 126.67, which rounds to 127.
    EXPECT_EQ(three.to_mono().samples(), (std::vector<std::int32_t>{-128, 127}));

    const AudioClip wide = clip_of({2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1}, 8000, 4, 2);
    // The sum of two full-scale 4-byte samples does not fit in 32 bits. The mean must still come
    // out as the extreme values themselves.
    EXPECT_EQ(wide.to_mono().samples(), (std::vector<std::int32_t>{2147483647, -2147483647 - 1}));

    const AudioClip long_clip = test_signals::sine_clip(100, -3, 2.5, 44100, 2);
    // Mono keeps the frame count, so a 2.5 s clip keeps its duration.
    EXPECT_EQ(long_clip.to_mono().duration_ms(), long_clip.duration_ms());
}

TEST(AudioClip, PeakLevelInDbfs) {
    const double inf = std::numeric_limits<double>::infinity();
    // Silence, whether the clip is empty or all zeros, gives minus infinity rather than a finite
    // floor.
    EXPECT_EQ(AudioClip().peak_dbfs(), -inf);
    EXPECT_EQ(clip_of({0, 0, 0}, 8000, 2, 1).peak_dbfs(), -inf);
    // Full scale is the size of the most negative value at each width: 32768, 128 and 2^31. A peak
    // of half that gives 20*log10(0.5) = -6.0206 dB, for either sign. This holds at widths 2, 1
    // and 4 below.
    EXPECT_DOUBLE_EQ(clip_of({0, -32768, 5}, 8000, 2, 1).peak_dbfs(), 0.0);
    EXPECT_NEAR(clip_of({16384, -100}, 8000, 2, 1).peak_dbfs(), -6.0206, 1e-4);
    EXPECT_NEAR(clip_of({-16384, 100}, 8000, 2, 1).peak_dbfs(), -6.0206, 1e-4);
    EXPECT_DOUBLE_EQ(clip_of({-128}, 8000, 1, 1).peak_dbfs(), 0.0);
    EXPECT_NEAR(clip_of({64}, 8000, 1, 1).peak_dbfs(), -6.0206, 1e-4);
    EXPECT_NEAR(clip_of({1 << 30}, 8000, 4, 1).peak_dbfs(), -6.0206, 1e-4);
    // 2147483647 is one step short of 2^31, so its level is only slightly under 0 dB.
    EXPECT_NEAR(clip_of({2147483647}, 8000, 4, 1).peak_dbfs(), 0.0, 1e-8);
}
