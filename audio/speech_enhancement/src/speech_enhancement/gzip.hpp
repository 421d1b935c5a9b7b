// gunzip: the bytes of a gzip stream (RFC 1952), through zlib. Concatenated
// members decompress into one result, as gunzip does. Errors name what zlib
// found wrong ("incorrect header check") or that the stream ended early.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech_enhancement/error.hpp"

namespace speech_enhancement {

Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> compressed);

}  // namespace speech_enhancement
