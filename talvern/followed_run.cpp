// Running FFmpeg while a second thread follows the WAV it writes.
#include "talvern/followed_run.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "audio/growing_wav.h"
#include "proc/run_program.h"

namespace talvern {

FollowedOutput run_and_follow_wav(const std::vector<std::string>& argv, const std::string& output_path,
                                  std::int64_t expected_frames, const FramesCallback& on_frames) {
    // An older file of that name would be read as the new one until the
    // program replaced it.
    std::error_code ec;
    std::filesystem::remove(output_path, ec);

    audio::GrowingWav wav(output_path, expected_frames);
    std::atomic<bool> writer_done{false};
    bool following = true;  // touched by the reading thread only until it is joined
    std::int64_t handed = 0;
    auto hand_on = [&] {
        const std::int64_t now = wav.frames();
        if (now == handed) return false;
        const std::size_t frame_bytes = 2u * static_cast<std::size_t>(wav.channels());
        on_frames(wav.data() + static_cast<std::size_t>(handed) * frame_bytes, handed, now - handed,
                  wav.channels());
        handed = now;
        return true;
    };
    std::thread reader([&] {
        try {
            while (following && !writer_done.load()) {
                following = wav.poll();
                if (following && !hand_on()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } catch (...) {
            following = false;  // a consumer failure: measure the decoded clip instead
        }
    });

    try {
        proc::run_program(argv);
    } catch (...) {
        writer_done = true;
        reader.join();
        throw;
    }
    writer_done = true;
    reader.join();

    FollowedOutput out;
    if (following && wav.finish()) {
        try {
            hand_on();
            out.clip = wav.take_clip();
            out.followed = true;
            return out;
        } catch (...) {
        }
    }
    out.clip = audio::AudioClip::decode(output_path);
    return out;
}

}  // namespace talvern
