// Preparation endpoints: prepare-audio, waveform-peaks, trim-audio and
// analyze-voice. Each takes one upload, works on the request's own thread and
// answers directly; every temporary file is gone before the answer.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace service {

// Suffixes (lower case) that prepare-audio treats as video containers.
extern const std::set<std::string> VIDEO_EXTENSIONS;

// prepare-audio's answer type for a passed-through upload: the declared media
// type without parameters, lower case, or "application/octet-stream".
std::string pass_through_media_type(const std::string& declared);

// A trim position from its form text: the number cut toward zero to whole
// milliseconds (kept in a double, so values past 64 bits stay very large).
// Nothing when the text is not a number or is not-a-number; throws
// std::overflow_error for an infinite value, which no endpoint answers.
std::optional<double> whole_ms(const std::string& text);

}  // namespace service
