// A SETTINGS payload as the peer's control stream delivers it, in chunks
// whose pattern the first input byte picks. Reading across chunks gives what
// reading one chunk gives; settings that read encode to exactly size() bytes
// that read back to the same settings.
#include "fuzz_support.hpp"
#include "h3/settings.hpp"

namespace {

using namespace weft_common::h3;
namespace bc = weft_common::buffer_chain;

weft_common::Expected<Settings, SettingsError> decode(const bc::BufferChain& chain) {
  bc::Cursor cursor(chain);
  bc::LimitedCursor view(cursor, chain.len());
  return Settings::decode(view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  const auto chunked = decode(ravo_fuzz::chain_of(data[0], payload));
  const auto whole = decode(ravo_fuzz::one_chunk(payload));
  FUZZ_CHECK(chunked.has_value() == whole.has_value());
  if (!whole) {
    FUZZ_CHECK(chunked.error() == whole.error());
    (void)whole.error().text();
    return 0;
  }
  FUZZ_CHECK(*chunked == *whole);
  (void)whole->debug_text();

  std::vector<std::uint8_t> encoded;
  FUZZ_CHECK(!whole->encode(encoded));
  FUZZ_CHECK(encoded.size() == whole->size());
  const auto again = decode(ravo_fuzz::one_chunk(encoded));
  FUZZ_CHECK(again.has_value() && *again == *whole);
  return 0;
}
