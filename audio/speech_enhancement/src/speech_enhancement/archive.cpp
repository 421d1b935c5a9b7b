#include "speech_enhancement/archive.hpp"

namespace speech_enhancement {

Result<SpeechModelArchive> SpeechModelArchive::from_bytes(std::span<const std::uint8_t>) {
  return fail("Could not extract models from tar file.");
}

Result<SpeechModelArchive> SpeechModelArchive::default_archive() {
  return fail("Could not load model config");
}

std::span<const std::uint8_t> SpeechModelArchive::stored_bytes() { return {}; }

}  // namespace speech_enhancement
