// Delivery endpoints: convert-audio (the result as WAV or 320 kb/s MP3),
// mux-video (the source picture with the result as its sound, in MP4) and
// select-folder (where downloads go when no native dialog is available).
#pragma once

#include <string>

namespace service {

// The user's Downloads folder: $HOME (or the account's home) joined with "Downloads".
std::string downloads_path();

}  // namespace service
