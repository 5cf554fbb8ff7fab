// Following a 16-bit PCM WAV file as its writer appends to it.
#include "audio/growing_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/large_buffer.h"

namespace audio {

namespace {

constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;
constexpr std::size_t kMaxHeader = 1 << 16;  // more than this before the samples: not followed

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Reads up to n bytes at offset; the count read, or -1 on an error.
long long read_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
}

}  // namespace

GrowingWav::GrowingWav(std::string path, std::int64_t expected_frames)
    : path_(std::move(path)), expected_frames_(expected_frames) {}

GrowingWav::~GrowingWav() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t GrowingWav::frames() const {
    return channels_ ? static_cast<std::int64_t>(data_.size() / (2u * channels_)) : 0;
}

bool GrowingWav::poll() {
    if (failed_) return false;
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return true;  // not created yet
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return give_up();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!channels_ && !read_header()) return !failed_;
    return read_more(size);
}

// Parses RIFF/WAVE, a PCM "fmt " chunk of 16-bit samples and any chunks up to
// "data". True once the samples' offset is known; false with failed_ set for
// a file that is not followed, false without it when more bytes are needed.
bool GrowingWav::read_header() {
    std::vector<std::uint8_t> head(kMaxHeader);
    const long long got = read_at(fd_, head.data(), head.size(), 0);
    if (got < 0) return give_up();
    head.resize(static_cast<std::size_t>(got));
    const bool complete = head.size() == kMaxHeader;  // no more header can come
    if (head.size() < 12) return false;
    if (std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return give_up();
    int channels = 0, rate = 0;
    std::size_t at = 12;
    while (true) {
        if (at + 8 > head.size()) return complete ? give_up() : false;
        const std::uint32_t size = le32(head.data() + at + 4);
        if (std::memcmp(head.data() + at, "data", 4) == 0) {
            if (!channels) return give_up();
            data_offset_ = at + 8;
            head.resize(at + 8);
            head_ = std::move(head);
            channels_ = channels;
            frame_rate_ = rate;
            if (expected_frames_ > 0)
                reserve_large(data_, static_cast<std::size_t>(expected_frames_) * 2u * channels_);
            return true;
        }
        // Only the samples may be of unknown size while the file is written.
        if (size == kUnknownSize) return give_up();
        const std::size_t next = at + 8 + size + (size & 1u);
        if (next > head.size()) return complete ? give_up() : false;
        if (std::memcmp(head.data() + at, "fmt ", 4) == 0) {
            if (size < 16) return give_up();
            const std::uint8_t* f = head.data() + at + 8;
            const std::uint16_t tag = le16(f);
            const std::uint16_t bits = le16(f + 14);
            // WAVE_FORMAT_EXTENSIBLE counts when its sub-format is PCM.
            const bool pcm = tag == 1 || (tag == 0xFFFE && size >= 40 && le16(f + 24) == 1);
            channels = le16(f + 2);
            const std::uint32_t r = le32(f + 4);
            if (!pcm || bits != 16 || channels < 1 || le16(f + 12) != 2 * channels || r < 1 ||
                r > 0x7FFFFFFFu)
                return give_up();
            rate = static_cast<int>(r);
        }
        at = next;
    }
}

// Appends the whole frames between what was read and `limit` bytes of file.
bool GrowingWav::read_more(std::uint64_t limit) {
    if (limit <= data_offset_) return true;
    const std::size_t frame_bytes = 2u * static_cast<std::size_t>(channels_);
    const std::uint64_t whole = (limit - data_offset_) / frame_bytes * frame_bytes;
    if (whole <= data_.size()) return true;
    const std::size_t old = data_.size();
    const std::size_t want = static_cast<std::size_t>(whole) - old;
    data_.resize(old + want);
    const long long got = read_at(fd_, data_.data() + old, want, data_offset_ + old);
    if (got < 0) return give_up();
    // Keep whole frames only; the rest is read again next time.
    data_.resize(old + static_cast<std::size_t>(got) / frame_bytes * frame_bytes);
    return true;
}

bool GrowingWav::finish() {
    if (failed_) return false;
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return give_up();
    }
    if (!channels_ && !read_header()) return give_up();
    // Still the file the writer wrote to, with the header it began with, apart
    // from the two sizes it fills in at the end.
    struct stat by_fd {}, by_path {};
    if (::fstat(fd_, &by_fd) != 0 || ::stat(path_.c_str(), &by_path) != 0 ||
        by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino)
        return give_up();
    std::vector<std::uint8_t> head(head_.size());
    if (read_at(fd_, head.data(), head.size(), 0) != static_cast<long long>(head.size())) return give_up();
    const std::size_t data_size_at = head.size() - 4;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const bool filled_in = (i >= 4 && i < 8) || i >= data_size_at;
        if (!filled_in && head[i] != head_[i]) return give_up();
    }
    const std::uint32_t data_bytes = le32(head.data() + data_size_at);
    const std::size_t frame_bytes = 2u * static_cast<std::size_t>(channels_);
    if (data_bytes == kUnknownSize || data_bytes % frame_bytes != 0 || data_bytes < data_.size() ||
        static_cast<std::uint64_t>(by_fd.st_size) < data_offset_ + data_bytes)
        return give_up();
    if (!read_more(data_offset_ + data_bytes) || data_.size() != data_bytes) return give_up();
    return true;
}

AudioClip GrowingWav::take_clip() {
    return AudioClip::from_raw(std::move(data_), frame_rate_, 2, channels_);
}

bool GrowingWav::give_up() {
    failed_ = true;
    return false;
}

}  // namespace audio
