// Clip samples as bytes: the integer type of a sample width, and one sample
// read or written at any alignment.
//
// A clip keeps its samples as little-endian bytes of 1, 2 or 4 bytes each.
// Code that loops over them is written once as a template on the integer type
// and compiled per width, instead of switching on the width per sample.
#pragma once

#include <cstdint>
#include <cstring>

namespace audio {

// Calls fn with a zero of the integer type of a sample width: std::int8_t for
// 1 byte, std::int32_t for 4, std::int16_t otherwise.
template <typename Fn>
decltype(auto) with_sample_type(int width, Fn&& fn) {
    switch (width) {
        case 1: return fn(std::int8_t{});
        case 4: return fn(std::int32_t{});
        default: return fn(std::int16_t{});
    }
}

// The sample of type T stored at p.
template <typename T>
inline T load_sample(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Stores v at p.
template <typename T>
inline void store_sample(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace audio
