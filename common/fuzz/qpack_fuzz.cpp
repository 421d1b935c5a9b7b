// A QPACK field section as a HEADERS payload delivers it, in chunks whose
// pattern the first input byte picks. Reading across chunks gives what
// reading one chunk gives; a section that reads encodes to one that reads
// back to the same pseudo-headers and fields.
#include "fuzz_support.hpp"
#include "h3/qpack.hpp"

namespace qpack = weft_common::h3::qpack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ravo_fuzz::check_payload_codec(
      data, size, [](auto& view) { return qpack::decode_headers(view); },
      [](const qpack::FieldSection& section) {
        std::vector<std::uint8_t> encoded;
        qpack::encode_headers(section.pseudo, section.fields, encoded);
        return encoded;
      });
  return 0;
}
