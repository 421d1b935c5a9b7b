// The room stream's splitter, fed the way a QUIC stream delivers: in chunks
// of any size. The first input byte picks the chunk pattern (and, with its
// top bit, a small message limit); the rest is the stream. Chunked splitting
// must give the same values and the same end as splitting the whole stream,
// and every value cut must end where the skip rule ends it.
#include <optional>
#include <string>
#include <vector>

#include "codec/msgpack_read.hpp"
#include "codec/stream_codec.hpp"
#include "fuzz_support.hpp"

namespace {

using weft_common::codec::DecodeError;
using weft_common::codec::MsgPackBytesDecoder;
using ravo_fuzz::Bytes;

struct Split {
  std::vector<Bytes> values;
  std::optional<DecodeError::Kind> error;
  bool finished_cleanly = false;
};

// Pulls every complete value; false once the decoder failed.
bool drain(MsgPackBytesDecoder& decoder, Split& split) {
  while (true) {
    auto next = decoder.next();
    if (!next) {
      split.error = next.error().kind;
      (void)next.error().text();
      return false;
    }
    if (!*next) return true;
    split.values.emplace_back((*next)->begin(), (*next)->end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const std::size_t max_message = (seed & 0x80) ? 256 : MsgPackBytesDecoder::DEFAULT_MAX_MESSAGE;

  Split whole, chunked;
  MsgPackBytesDecoder whole_decoder(max_message), chunked_decoder(max_message);
  whole.finished_cleanly = ravo_fuzz::feed_stream(whole_decoder, stream, std::nullopt,
                                                  [&](MsgPackBytesDecoder& d) { return drain(d, whole); });
  chunked.finished_cleanly = ravo_fuzz::feed_stream(chunked_decoder, stream, seed,
                                                    [&](MsgPackBytesDecoder& d) { return drain(d, chunked); });

  FUZZ_CHECK(whole.values == chunked.values);
  FUZZ_CHECK(whole.error == chunked.error);
  FUZZ_CHECK(whole.finished_cleanly == chunked.finished_cleanly);
  // The values are the stream's bytes, in order, nothing left out; all of
  // them when the stream ended cleanly.
  Bytes joined;
  for (const Bytes& value : whole.values) joined.insert(joined.end(), value.begin(), value.end());
  FUZZ_CHECK(joined.size() <= stream.size() && std::equal(joined.begin(), joined.end(), stream.begin()));
  if (whole.finished_cleanly) FUZZ_CHECK(joined.size() == stream.size());
  for (const Bytes& value : whole.values) {
    FUZZ_CHECK(value.size() <= max_message);
    const auto end = weft_common::codec::skip_object(value, 0);
    FUZZ_CHECK(end.has_value() && *end == value.size());
  }
  return 0;
}
