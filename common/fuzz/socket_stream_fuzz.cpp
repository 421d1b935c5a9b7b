// The reliable socket stream's unframer, fed in chunks of any size (the
// first input byte picks the pattern). Chunked reading gives the same
// messages and the same end as reading the whole stream, and writing the
// messages read gives a stream that reads back to them.
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "socket/socket_stream.hpp"

namespace {

using weft_common::socket::SocketStream;
using weft_common::socket::SocketStreamDecoder;
using weft_common::socket::SocketStreamEncoder;
using weft_common::socket::SocketStreamError;
using ravo_fuzz::Bytes;

struct Message {
  std::uint64_t length = 0;
  Bytes data;
  friend bool operator==(const Message&, const Message&) = default;
};

struct Read {
  std::vector<Message> messages;
  std::optional<SocketStreamError::Kind> error;
  bool finished_cleanly = false;
};

// Pulls every item; data items of one message are joined. False on an error.
bool drain(SocketStreamDecoder& decoder, Read& read) {
  while (true) {
    auto next = decoder.next();
    if (!next) {
      read.error = next.error().kind;
      (void)next.error().text();
      return false;
    }
    if (!*next) return true;
    const SocketStream& item = **next;
    if (item.kind == SocketStream::Kind::Length) {
      read.messages.push_back({item.length, {}});
    } else {
      FUZZ_CHECK(!read.messages.empty() && !item.data.empty());
      Bytes& data = read.messages.back().data;
      data.insert(data.end(), item.data.begin(), item.data.end());
      FUZZ_CHECK(data.size() <= read.messages.back().length);
    }
  }
}

Read read_stream(std::span<const std::uint8_t> stream, std::optional<std::uint8_t> seed) {
  SocketStreamDecoder decoder;
  Read read;
  read.finished_cleanly =
      ravo_fuzz::feed_stream(decoder, stream, seed, [&](SocketStreamDecoder& d) { return drain(d, read); });
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const Read whole = read_stream(stream, std::nullopt);
  const Read chunked = read_stream(stream, data[0]);
  FUZZ_CHECK(whole.messages == chunked.messages);
  FUZZ_CHECK(whole.error == chunked.error);
  FUZZ_CHECK(whole.finished_cleanly == chunked.finished_cleanly);

  // Written again (smallest length forms), the messages read back the same;
  // the last one may be cut short, as the stream was.
  Bytes written;
  for (const Message& m : whole.messages) {
    SocketStreamEncoder::encode(SocketStream::make_length(m.length), written);
    SocketStreamEncoder::encode(SocketStream::make_data(m.data), written);
  }
  const Read again = read_stream(written, std::nullopt);
  FUZZ_CHECK(!again.error && again.messages == whole.messages);
  return 0;
}
