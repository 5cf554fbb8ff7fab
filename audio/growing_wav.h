// GrowingWav: the samples of a 16-bit PCM WAV file, read while another process
// is still writing it.
//
// FFmpeg writes a WAV output front to back: a header whose sizes are
// placeholders, then the samples, and when it is done it goes back to fill in
// the sizes. Following the file as it grows lets the reading side work on the
// samples while the writer is still busy. A file this reader cannot follow
// (another layout or sample format, a header that changes) makes it give up;
// the caller then decodes the finished file as usual. finish() holds what was
// read against the finished header, so a followed file yields exactly the
// samples that decoding it would.
//
// The file is opened once it exists, so the caller removes any older file of
// the same name before the writer starts. One thread uses an object at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_clip.h"

namespace audio {

class GrowingWav {
public:
    // `expected_frames` only sizes the buffer up front (0: unknown).
    explicit GrowingWav(std::string path, std::int64_t expected_frames = 0);
    ~GrowingWav();
    GrowingWav(const GrowingWav&) = delete;
    GrowingWav& operator=(const GrowingWav&) = delete;

    // Reads whatever has been written since the last call. False once the
    // file is seen to be one this reader cannot follow.
    bool poll();
    // For after the writer has ended: reads the rest and checks the finished
    // header. True only when the samples read are exactly the file's samples.
    bool finish();

    // Known once the header has been read (channels() is 0 before that).
    int frame_rate() const { return frame_rate_; }
    int channels() const { return channels_; }
    // Whole frames read so far.
    std::int64_t frames() const;

    // The samples read, as a clip; after finish() has returned true.
    AudioClip take_clip();

private:
    bool read_header();
    bool read_more(std::uint64_t limit);
    bool give_up();  // marks the file as not followed; returns false

    std::string path_;
    int fd_ = -1;
    bool failed_ = false;
    std::int64_t expected_frames_;
    int frame_rate_ = 0;
    int channels_ = 0;
    std::uint64_t data_offset_ = 0;   // where the samples begin in the file
    std::vector<std::uint8_t> head_;  // the header bytes as first read
    std::vector<std::uint8_t> data_;
};

}  // namespace audio
