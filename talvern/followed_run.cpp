// Running FFmpeg while a second thread reads the WAV it writes.
#include "talvern/followed_run.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "audio/growing_wav.h"
#include "proc/run_program.h"

namespace talvern {

FollowedOutput run_reading_wav(const std::vector<std::string>& argv, const std::string& output_path,
                               std::int64_t expected_frames) {
    // An older file of that name would be read as the new one until the
    // program replaced it.
    std::error_code ec;
    std::filesystem::remove(output_path, ec);

    audio::GrowingWav wav(output_path, expected_frames);
    std::atomic<bool> writer_done{false};
    bool following = true;  // the reading thread's until it is joined
    std::thread reader([&] {
        try {
            // A pause between reads lets each read take what a few hundred
            // of the writer's small writes added: fewer system calls on the
            // file the writer is busy with, and a core left to the writer.
            while (following && !writer_done.load()) {
                following = wav.poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (...) {
            following = false;  // out of memory, say: decode the finished file instead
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
        out.clip = wav.take_clip();
        out.followed = true;
    } else {
        out.clip = audio::AudioClip::decode(output_path);
    }
    return out;
}

}  // namespace talvern
