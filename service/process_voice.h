// The processing job endpoint, POST /api/process-voice/start (registered by
// its own file): stores the upload under ".wav", registers a job and runs
// process_voice on a worker thread, which leaves the WAV bytes and the headers
// X-Measured-Lufs and X-Gain-Db in the job.
#pragma once

#include <string>

namespace service {

// Where a job writes its output: the input path with the ".wav" that ends its
// file name replaced by "_processed.wav", in the same directory.
std::string processed_output_path(const std::string& input_path);

}  // namespace service
