// A QPACK field section as a HEADERS payload delivers it, in chunks whose
// pattern the first input byte picks. Reading across chunks gives what
// reading one chunk gives; a section that reads encodes to one that reads
// back to the same pseudo-headers and fields.
#include "fuzz_support.hpp"
#include "h3/qpack.hpp"

namespace {

using namespace weft_common::h3;
namespace bc = weft_common::buffer_chain;

weft_common::Expected<qpack::FieldSection, qpack::QpackError> decode(const bc::BufferChain& chain) {
  bc::Cursor cursor(chain);
  bc::LimitedCursor view(cursor, chain.len());
  return qpack::decode_headers(view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> section(data + 1, size - 1);
  const auto chunked = decode(ravo_fuzz::chain_of(data[0], section));
  const auto whole = decode(ravo_fuzz::one_chunk(section));
  FUZZ_CHECK(chunked.has_value() == whole.has_value());
  if (!whole) {
    FUZZ_CHECK(chunked.error() == whole.error());
    (void)qpack::text(whole.error());
    return 0;
  }
  FUZZ_CHECK(*chunked == *whole);

  std::vector<std::uint8_t> encoded;
  qpack::encode_headers(whole->pseudo, whole->fields, encoded);
  const auto again = decode(ravo_fuzz::one_chunk(encoded));
  FUZZ_CHECK(again.has_value() && *again == *whole);
  return 0;
}
