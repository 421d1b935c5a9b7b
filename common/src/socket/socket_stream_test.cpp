/*
 * Exercises the decoder against hand-built streams, every length form, end-of-stream handling and
 * a randomized round trip through the encoder. The `drain` helper pulls items until the decoder
 * wants more bytes or fails, and turns them into a compact string. Each test then compares that
 * string with what the fed bytes should yield.
 */
#include "socket/socket_stream.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace weft_common::socket {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Items as text: "L3" for a length, "D<n>" for n data bytes; data collected.
std::string drain(SocketStreamDecoder& d, Bytes* data = nullptr) {
  std::string out;
  for (;;) {
    auto item = d.next();
    // An error ends the string with "E" and the numeric kind: 0 Io, 1 WrongType, 2 OutOfRange.
    if (!item) return out + "E" + std::to_string(static_cast<int>(item.error().kind));
    if (!*item) return out;
    if ((*item)->kind == SocketStream::Kind::Length) {
      out.append("L").append(std::to_string((*item)->length)).append(" ");
    } else {
      out.append("D").append(std::to_string((*item)->data.size())).append(" ");
      if (data) data->insert(data->end(), (*item)->data.begin(), (*item)->data.end());
    }
  }
}

TEST(SocketStreamDecoder, ReferenceStream) {
  // Three data bytes announced by fixint 3, an empty message, and then a uint16 length of 256
  // followed by 256 filler bytes.
  Bytes stream{0x03, 0x61, 0x62, 0x63, 0x00, 0xCD, 0x01, 0x00};
  stream.resize(stream.size() + 256, 0x77);
  SocketStreamDecoder d;
  // The first 6 bytes stop just after the 0xCD marker, so the uint16 length cannot be parsed yet
  // and nothing follows L0.
  d.feed(std::span(stream).first(6));
  EXPECT_EQ(drain(d), "L3 D3 L0 ");
  d.feed(std::span(stream).subspan(6, 100));
  // Of the 100 bytes fed, 2 complete the length and 98 are data. The last feed's 158 bytes finish
  // the 256.
  EXPECT_EQ(drain(d), "L256 D98 ");
  d.feed(std::span(stream).subspan(106));
  EXPECT_EQ(drain(d), "D158 ");
  EXPECT_TRUE(d.finish());
}

TEST(SocketStreamDecoder, LengthForms) {
  struct Case {
    Bytes bytes;
    std::string items;
  } cases[] = {
      {{0xD0, 0xFF}, "E2"},                          // int 8 -1: out of range
      {{0xFF}, "E2"},                                // negative fixint
      {{0xA1, 0x61}, "E1"},                          // fixstr: wrong type
      {{0xCE, 0x00}, ""},                            // cut length: wait
      {{0xD1, 0x00, 0x02, 0x01, 0x02}, "L2 D2 "},    // non-negative signed form
      {{0xCF, 0, 0, 0, 0, 0, 0, 0, 0}, "L0 "},
  };
  for (const auto& c : cases) {
    SocketStreamDecoder d;
    d.feed(c.bytes);
    EXPECT_EQ(drain(d), c.items);
  }
}

TEST(SocketStreamDecoder, EndOfStream) {
  SocketStreamDecoder cut_length;
  cut_length.feed(Bytes{0xCE, 0x00});
  drain(cut_length);
  auto end = cut_length.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "bytes remaining on stream");

  SocketStreamDecoder cut_message;  // fewer data bytes than announced: just ends
  cut_message.feed(Bytes{0x05, 0x01});
  drain(cut_message);
  // Five bytes announced and one delivered gives L5 D1, and `finish()` still succeeds with 4 owed.
  EXPECT_TRUE(cut_message.finish());
}

TEST(SocketStreamDecoder, RandomChunksKeepMessagesIntact) {
  // A fixed seed keeps the stream the same on every run. Every tenth message can reach 69999
  // bytes, so wide length fields are covered, and the others stay under 300 bytes.
  std::mt19937 rng(77);
  std::vector<Bytes> messages;
  Bytes stream;
  for (int i = 0; i < 200; ++i) {
    const std::size_t n = i % 10 == 0 ? rng() % 70000 : rng() % 300;
    Bytes m(n);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    SocketStreamEncoder::encode_length(m.size(), stream);
    // How data is split into items leaves no trace on the wire.
    SocketStreamEncoder::encode_data(std::span(m).first(n / 2), stream);
    SocketStreamEncoder::encode(SocketStream::make_data(std::span(m).subspan(n / 2)), stream);
    messages.push_back(std::move(m));
  }
  SocketStreamDecoder d;
  std::vector<Bytes> got;
  std::uint64_t expecting = 0;
  for (std::size_t pos = 0; pos < stream.size();) {
    // Chunks of 1 to 500 bytes split length fields and data at arbitrary points.
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 500);
    d.feed(std::span(stream).subspan(pos, n));
    pos += n;
    for (;;) {
      auto item = d.next();
      ASSERT_TRUE(item);
      if (!*item) break;
      if ((*item)->kind == SocketStream::Kind::Length) {
        // A new length may appear only after the previous message's data is all delivered.
        // Zero-length messages still open an empty entry.
        ASSERT_EQ(expecting, 0u);
        got.emplace_back();
        expecting = (*item)->length;
      } else {
        got.back().insert(got.back().end(), (*item)->data.begin(), (*item)->data.end());
        expecting -= (*item)->data.size();
      }
    }
  }
  EXPECT_EQ(got, messages);
  EXPECT_TRUE(d.finish());
}

}  // namespace
}  // namespace weft_common::socket
