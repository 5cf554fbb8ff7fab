// The suffix of an uploaded file's name, as the upload endpoints store it.
#pragma once

#include <string>

namespace service {

// The last component of `filename` after the last "/", with its leading dots
// ignored, from its last remaining dot to the end: "clip.MOV" -> ".MOV",
// "a/b.tar.gz" -> ".gz", ".mp4" -> "", "take." -> ".", "" -> "".
// Letter case is kept.
std::string name_suffix(const std::string& filename);

}  // namespace service
