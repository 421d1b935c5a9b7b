/*
 * Tests the QPACK encoder and decoder against hand-built byte strings and round trips. They also
 * cover the ends of the static table, each decoder error path, input split into random chunks,
 * random bytes, and the shape of the Huffman code table. `decode_bytes` feeds a whole vector to
 * `decode_headers`, and `line` returns the bytes of one encoded field line.
 */
#include "h3/qpack.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "h3/h3_testing.hpp"
#include "h3/huffman.hpp"

namespace weft_common::h3::qpack {
namespace {

using testing::concat;
using testing::hex;
using testing::text_bytes;
namespace bc = buffer_chain;

Expected<FieldSection, QpackError> decode_bytes(const std::vector<std::uint8_t>& bytes) {
  return testing::decode_whole(bytes, [](bc::LimitedCursor& view) { return decode_headers(view); });
}

std::vector<std::uint8_t> line(std::string_view name, std::string_view value) {
  std::vector<std::uint8_t> out;
  encode_field_line(name, value, out);
  return out;
}

TEST(QpackEncode, FieldLinesOfTheConnectRequest) {
  // Expected encodings traced: 0xCF is 0xC0 | 15 and 0xD7 is 0xC0 | 23. ':authority' is name
  // reference 0 plus a 1-byte value. ':protocol' is not in the table, so 0x27 is 0x20 | 7 (full
  // 3-bit prefix) and 0x02 adds 2 for length 9. 0x5F 0x4B is name index 15 + 75 = 90.
  const struct {
    std::string_view name;
    std::string_view value;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {":method", "CONNECT", hex("CF")},
      {":scheme", "https", hex("D7")},
      {":authority", ".", hex("50 01 2E")},
      {":protocol", "webtransport",
       concat(concat(hex("27 02"), text_bytes(":protocol")), concat(hex("0C"), text_bytes("webtransport")))},
      {"origin", "null", concat(hex("5F 4B 04"), text_bytes("null"))},
      {":status", "200", hex("D9")},
      // Indexed lines above 62 continue in a second byte.
      {":status", "421", hex("FF 06")},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.name, c.value), c.bytes) << c.name << " " << c.value;
}

TEST(QpackEncode, WholeConnectSection) {
  const std::string path = "/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=abc";
  PseudoHeaders pseudo;
  pseudo.method = "CONNECT";
  pseudo.scheme = "https";
  pseudo.authority = ".";
  pseudo.path = path;
  pseudo.protocol = "webtransport";
  HeaderMap fields;
  ASSERT_EQ(fields.append("origin", "null"), std::nullopt);
  std::vector<std::uint8_t> out;
  encode_headers(pseudo, fields, out);

  // 0x51 is a name reference to index 1, ':path', with a literal value; the single length byte
  // pushed below assumes the path is shorter than 127 bytes.
  std::vector<std::uint8_t> want = hex("00 00 CF D7 50 01 2E 51");
  want.push_back(static_cast<std::uint8_t>(path.size()));
  want = concat(want, text_bytes(path));
  want = concat(want, concat(hex("27 02"), text_bytes(":protocol")));
  want = concat(want, concat(hex("0C"), text_bytes("webtransport")));
  want = concat(want, concat(hex("5F 4B 04"), text_bytes("null")));
  EXPECT_EQ(out, want);

  // Decoding the same bytes must give back the inputs, closing the round trip.
  auto decoded = decode_bytes(out);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pseudo, pseudo);
  EXPECT_EQ(decoded->fields, fields);
}

TEST(QpackEncode, LongStringsUseContinuationBytes) {
  const std::string value(300, 'v');
  const auto encoded = line("x-long", value);
  // 3-bit name prefix: 0x20 | 6, then the 7-bit value length 300 = 127 + 173.
  ASSERT_GE(encoded.size(), 10u);
  // Bytes 0 to 6 are 0x26 and 'x-long', so bytes 7 to 9 hold the value length: 0x7F, then 173 as
  // 0xAD 0x01 (45 + 128).
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin() + 7, encoded.begin() + 10), hex("7F AD 01"));
  auto decoded = decode_bytes(concat(hex("00 00"), encoded));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->fields.get("x-long"), value);

  // A 3-bit name length of 7 or more continues too.
  const auto long_name = line("abcdefghij", "");
  // Length 10 in 3 bits: 0x20 | 7, then 10 - 7 = 3.
  EXPECT_EQ(std::vector<std::uint8_t>(long_name.begin(), long_name.begin() + 2), hex("27 03"));
}

TEST(QpackEncode, SearchPrefersExactMatchThenFirstName) {
  // Index 24 is the first ':status' entry, so an unlisted status falls back to it; 98 is the last
  // entry, and names match case-sensitively.
  EXPECT_EQ(search(":status", "200").kind, SearchResult::NameValue);
  EXPECT_EQ(search(":status", "200").index, 25u);
  EXPECT_EQ(search(":status", "299").kind, SearchResult::Name);
  EXPECT_EQ(search(":status", "299").index, 24u);
  EXPECT_EQ(search("x-frame-options", "sameorigin").index, 98u);
  EXPECT_EQ(search("X-Frame-Options", "sameorigin").kind, SearchResult::None);
}

TEST(QpackStaticTable, EndsAsPublished) {
  EXPECT_EQ(kStaticTable[0].name, ":authority");
  EXPECT_EQ(kStaticTable[0].value, "");
  EXPECT_EQ(kStaticTable[98].name, "x-frame-options");
  EXPECT_EQ(kStaticTable[98].value, "sameorigin");
}

// `error` is set in every case below; the loop dereferences it.
struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::optional<QpackError> error;
};

TEST(QpackDecode, ErrorCases) {
  // A few traces follow. 0xFF 0x24 is 63 + 36 = 99, one past the table. In the 11-byte integer,
  // all 9 allowed continuation bytes still have the high bit set. The huge length decodes but
  // exceeds what remains, so it is `UnexpectedEnd`. 0x25 announces the 5-byte name ':Path'. The
  // empty literal name reaches `append` and fails there.
  const DecodeCase cases[] = {
      {"empty", {}, QpackError::UnexpectedEnd},
      {"one byte", hex("00"), QpackError::UnexpectedEnd},
      {"required insert count 1", hex("01 00"), QpackError::NotSupported},
      {"indexed dynamic 0x80", hex("00 00 80"), QpackError::NotSupported},
      {"indexed dynamic 0xBE", hex("00 00 BE"), QpackError::NotSupported},
      {"name ref dynamic 0x40", hex("00 00 40 00"), QpackError::NotSupported},
      {"name ref dynamic 0x6F", hex("00 00 6F 00"), QpackError::NotSupported},
      {"post-base 0x10", hex("00 00 10"), QpackError::NotSupported},
      {"post-base name 0x00", hex("00 00 00"), QpackError::NotSupported},
      {"post-base name 0x1F", hex("00 00 1F"), QpackError::NotSupported},
      {"static index 99", hex("00 00 FF 24"), QpackError::Malformed},
      {"name ref index 99", hex("00 00 5F 54 00"), QpackError::Malformed},
      {"integer of 11 bytes", hex("00 00 FF 80 80 80 80 80 80 80 80 80 00"), QpackError::Malformed},
      {"integer cut short", hex("00 00 FF 80"), QpackError::UnexpectedEnd},
      {"name ref without value", hex("00 00 51"), QpackError::UnexpectedEnd},
      {"literal name without value", hex("00 00 21 61"), QpackError::UnexpectedEnd},
      {"value longer than section", hex("00 00 51 05 2F"), QpackError::UnexpectedEnd},
      {"huge announced length", hex("00 00 51 7F FF FF FF FF FF FF FF FF 7F"), QpackError::UnexpectedEnd},
      {"unknown pseudo-header :Path", concat(hex("00 00 25"), concat(text_bytes(":Path"), hex("01 2F"))),
       QpackError::Malformed},
      {"uppercase regular name", concat(hex("00 00 23"), concat(text_bytes("aBc"), hex("00"))),
       QpackError::InvalidHeaderName},
      {"empty literal name", hex("00 00 20 00"), QpackError::InvalidHeaderName},
      {"line feed in value", concat(hex("00 00 5F 4B 03"), text_bytes("a\nb")), QpackError::InvalidHeaderValue},
      {"DEL in value", hex("00 00 5F 4B 01 7F"), QpackError::InvalidHeaderValue},
      {"two :status", hex("00 00 D9 D9"), QpackError::RepeatedPseudoHeader},
      {"Huffman no-cache with a zero padding bit", hex("00 00 5F 4B 86 A8 EB 10 64 9C BE"), QpackError::Malformed},
      {"Huffman no-cache with 13 padding bits", hex("00 00 5F 4B 87 A8 EB 10 64 9C BF FF"), QpackError::Malformed},
      // 30 one-bits: EOS inside the string.
      {"Huffman EOS", hex("00 00 5F 4B 84 FF FF FF FF"), QpackError::Malformed},
  };
  for (const auto& c : cases) {
    // Printing `text` of the returned error shows which error came instead when the check fails.
    auto r = decode_bytes(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), *c.error) << c.name << ": " << text(r.error());
  }
}

TEST(QpackDecode, AcceptedSections) {
  // 0xD9 is static index 25, ':status: 200'.
  auto status = decode_bytes(hex("00 00 D9"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pseudo.status, "200");

  auto empty = decode_bytes(hex("00 00"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), FieldSection{});

  // Delta Base is ignored; a pseudo-header after a regular field is fine.
  auto late = decode_bytes(concat(hex("00 7F 5F 4B 01 61"), hex("D9")));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->pseudo.status, "200");
  EXPECT_EQ(*late->fields.get("origin"), "a");

  // 0x5E is name index 14, 'set-cookie'. Its two values stay under one entry in order, and that
  // entry keeps its place before 'origin', which appeared later.
  auto cookies = decode_bytes(concat(hex("00 00 5E 01 61 5F 4B 01 6F 5E 01 62"), hex("")));
  ASSERT_TRUE(cookies);
  const auto all = cookies->fields.get_all("set-cookie");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "a");
  EXPECT_EQ(all[1], "b");
  EXPECT_EQ(cookies->fields.entries()[0].name, "set-cookie");
  EXPECT_EQ(cookies->fields.entries()[1].name, "origin");

  // Huffman value "no-cache" (6 bytes, 5 padding bits) and the empty Huffman string.
  auto huffman = decode_bytes(hex("00 00 5F 4B 86 A8 EB 10 64 9C BF 5F 4C 80"));
  ASSERT_TRUE(huffman);
  EXPECT_EQ(*huffman->fields.get("origin"), "no-cache");
  EXPECT_EQ(*huffman->fields.get("purpose"), "");

  // Ten-byte prefix integer: the largest the decoder reads.
  auto ten = decode_bytes(hex("00 00 51 7F 80 80 80 80 80 80 80 80 00"));
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error(), QpackError::UnexpectedEnd);  // length 127, not there
}

TEST(QpackDecode, NeverIndexedBitIsNotInterpreted) {
  // 0x7F has N and T set with name index 15 + 75 = 90; 0x31 is a literal name with N set and
  // length 1.
  auto r = decode_bytes(concat(hex("00 00 7F 4B 01 61 31 61 01 62"), hex("")));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->fields.get("origin"), "a");
  EXPECT_EQ(*r->fields.get("a"), "b");
}

TEST(QpackDecode, HeadersDecoderYieldsRawLines) {
  // 0x23 0x41 0x62 0x63 is the literal name 'Abc' and 0x01 0x0A the value '\n'; `next` returns
  // them without the checks `decode_headers` applies.
  const auto bytes = hex("00 00 D9 23 41 62 63 01 0A");
  bc::BufferChain chain = testing::one_chunk(bytes);
  bc::Cursor cursor(chain);
  bc::LimitedCursor view(cursor, bytes.size());
  HeadersDecoder decoder(view);
  auto first = decoder.next();
  ASSERT_TRUE(first && first.value());
  EXPECT_EQ(first.value()->name, ":status");
  auto second = decoder.next();
  ASSERT_TRUE(second && second.value());
  EXPECT_EQ(second.value()->name, "Abc");  // unchecked at this level
  EXPECT_EQ(second.value()->value, "\n");
  // After the last line, `next` returns a value holding no field line, not an error.
  auto end = decoder.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end.value().has_value());
}

TEST(QpackDecode, TooManyDistinctNamesFailsInOrder) {
  std::vector<std::uint8_t> bytes = hex("00 00");
  // The `<=` bound makes kMaxNames + 1 distinct literal names, so the extra one makes `append`
  // report `TooManyNames`, which `decode_headers` maps to `Malformed`.
  for (std::size_t i = 0; i <= HeaderMap::kMaxNames; ++i) {
    encode_field_line(std::string("n").append(std::to_string(i)), "", bytes);
  }
  auto r = decode_bytes(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QpackError::Malformed);
}

TEST(QpackDecode, ManyNamesKeepTheirOrderAndValues) {
  PseudoHeaders pseudo;
  HeaderMap fields;
  for (int round = 0; round < 3; ++round) {
    // Three rounds over the same 40 names give each name three values. `encode_headers` writes
    // them grouped per name, so decoding rebuilds an equal map.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(fields.append(std::string("h").append(std::to_string(i)), std::to_string(round)), std::nullopt);
  }
  std::vector<std::uint8_t> bytes;
  encode_headers(pseudo, fields, bytes);
  auto r = decode_bytes(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields, fields);
  EXPECT_EQ(r->fields.name_count(), 40u);
  EXPECT_EQ(r->fields.get_all("h39").size(), 3u);
  EXPECT_EQ(r->fields.get_all("h39")[2], "2");
}

TEST(QpackDecode, SplitChunksReadAsWhole) {
  std::mt19937 rng(11);
  PseudoHeaders pseudo;
  pseudo.method = "CONNECT";
  pseudo.path = "/p?" + std::string(200, 'q');
  HeaderMap fields;
  ASSERT_EQ(fields.append("origin", "null"), std::nullopt);
  ASSERT_EQ(fields.append("x-custom-header-name", std::string(150, 'z')), std::nullopt);
  std::vector<std::uint8_t> bytes;
  encode_headers(pseudo, fields, bytes);
  // A Huffman-coded value too.
  bytes = concat(bytes, hex("5F 4B 86 A8 EB 10 64 9C BF"));
  // Appended after encoding, so the expected map matches the hand-added Huffman line while the
  // encoder never saw it; 'origin' now has two values.
  ASSERT_EQ(fields.append("origin", "no-cache"), std::nullopt);
  for (int round = 0; round < 100; ++round) {
    // Each round cuts the same bytes at different chunk boundaries, so strings and integers
    // straddle chunks.
    bc::BufferChain chain = testing::random_chunks(bytes, rng);
    bc::Cursor cursor(chain);
    bc::LimitedCursor view(cursor, bytes.size());
    auto r = decode_headers(view);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pseudo, pseudo);
    EXPECT_EQ(r->fields, fields);
  }
}

TEST(Huffman, CodeIsCanonicalAndComplete) {
  // Canonical: sorted by (length, symbol), each code is the previous plus one,
  // shifted left by the growth in length. Complete: the Kraft sum is exactly 1.
  std::vector<int> order(kHuffmanCodes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // The stable sort keeps symbols of equal length in symbol order, which the canonical rule
  // requires.
  std::stable_sort(order.begin(), order.end(),
                   [](int a, int b) { return kHuffmanCodes[a].bits < kHuffmanCodes[b].bits; });
  std::uint64_t code = 0;
  int bits = kHuffmanCodes[order[0]].bits;
  std::uint64_t kraft = 0;  // in units of 2^-30
  for (std::size_t i = 0; i < order.size(); ++i) {
    const HuffmanCode hc = kHuffmanCodes[order[i]];
    if (i > 0) code = (code + 1) << (hc.bits - bits);
    bits = hc.bits;
    EXPECT_EQ(hc.code, code) << "symbol " << order[i];
    // A code of length L covers 2^(30 - L) of 2^30 units, so a complete code sums to exactly 2^30.
    kraft += std::uint64_t{1} << (30 - hc.bits);
  }
  EXPECT_EQ(kraft, std::uint64_t{1} << 30);
  // Symbol 256 must be the 30-bit code of all ones.
  EXPECT_EQ(kHuffmanCodes[256].code, 0x3fffffffu);
  EXPECT_EQ(kHuffmanCodes[256].bits, 30);
}

}  // namespace
}  // namespace weft_common::h3::qpack

namespace weft_common::h3::qpack {
namespace {

TEST(QpackDecode, RandomSectionsEndInAValueOrAnError) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes = hex("00 00");
    // Up to 23 random bytes follow a valid prefix. Decoding may succeed or fail, but it must never
    // read past the view, and a success must consume every byte.
    const std::size_t n = rng() % 24;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(rng()));
    bc::BufferChain chain = testing::random_chunks(bytes, rng);
    bc::Cursor cursor(chain);
    bc::LimitedCursor view(cursor, bytes.size());
    auto r = decode_headers(view);
    EXPECT_LE(cursor.consumed(), bytes.size());
    if (r) {
      EXPECT_EQ(cursor.consumed(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace weft_common::h3::qpack
