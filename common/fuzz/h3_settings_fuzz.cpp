// A SETTINGS payload as the peer's control stream delivers it, in chunks
// whose pattern the first input byte picks. Reading across chunks gives what
// reading one chunk gives; settings that read encode to exactly size() bytes
// that read back to the same settings.
#include "fuzz_support.hpp"
#include "h3/settings.hpp"

using weft_common::h3::Settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ravo_fuzz::check_payload_codec(
      data, size, [](auto& view) { return Settings::decode(view); },
      [](const Settings& settings) {
        (void)settings.debug_text();
        std::vector<std::uint8_t> encoded;
        FUZZ_CHECK(!settings.encode(encoded) && encoded.size() == settings.size());
        return encoded;
      });
  return 0;
}
