// The MessagePack reader and the generic value, as server events and user
// data arrive. A value read and written again reads back to the same bytes;
// the skip rule ends a value exactly where the reader did.
#include "codec/msgpack_read.hpp"
#include "codec/value.hpp"
#include "fuzz_support.hpp"

using namespace weft_common::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  ByteCursor cursor(input);
  auto value = read_value(cursor);
  const auto skipped = skip_object(input, 0);
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  // The reader's only refusal the skip rule does not share is depth, and a
  // value that read cleanly has none.
  FUZZ_CHECK(skipped.has_value() && *skipped == cursor.pos);

  // Floats compare unequal to themselves when NaN, so compare bytes.
  const Bytes written = encode_value(*value);
  auto again = decode_value(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(encode_value(*again) == written);
  // The smallest forms never make a value longer than it came.
  FUZZ_CHECK(written.size() <= cursor.pos);

  // A fixed buffer of exactly that size takes the same bytes.
  Bytes fixed(written.size());
  SpanSink exact(fixed);
  FUZZ_CHECK(write_value(exact, *value) && fixed == written);
  return 0;
}
