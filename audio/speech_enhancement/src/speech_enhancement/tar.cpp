/*
 * Reads a tar image 512-byte block by block. For each header, next checks the checksum, reads the
 * size from an octal or base-256 field, views the data in place and moves pos_ past the padding.
 * GNU 'L' and pax 'x' records set a path that is carried, within the same call, to the next real
 * member; 'g' and 'K' records are skipped. A zero block or a clean end of the image sets ended_,
 * after which every call returns nothing.
 */
#include "speech_enhancement/tar.hpp"

#include <algorithm>
#include <string_view>

namespace speech_enhancement {
namespace {

constexpr std::size_t kBlock = 512;

// Fixed-width header text, cut at the first NUL; it keeps the full width when there is none.
std::string_view field(std::span<const std::uint8_t> header, std::size_t at, std::size_t size) {
  std::string_view f(reinterpret_cast<const char*>(header.data()) + at, size);
  return f.substr(0, f.find('\0'));
}

// A numeric field: octal digits between optional spaces, or GNU base-256
// (first byte 0x80 or above, the rest big-endian).
Result<std::uint64_t> number(std::span<const std::uint8_t> header, std::size_t at,
                             std::size_t size, std::string_view name) {
  // The top bit of the first byte marks base-256; that byte's low 7 bits are the most significant.
  if (header[at] & 0x80) {
    std::uint64_t v = header[at] & 0x7f;
    for (std::size_t i = 1; i < size; ++i) {
      // While v stays below 2^55, shifting in another byte keeps it below 2^63.
      if (v >> 55) return fail("the " + std::string(name) + " field is too large");
      v = v << 8 | header[at + i];
    }
    return v;
  }
  std::string_view f(reinterpret_cast<const char*>(header.data()) + at, size);
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    // A value below 2^60 stays below 2^63 after multiplying by 8 and adding a digit.
    if (v >> 60) return fail("the " + std::string(name) + " field is too large");
    v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
  }
  // Only spaces or NULs may follow the digits, so "0000644 " plus a NUL is accepted and "12a" is
  // refused. A field of blanks alone reads as 0.
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') {
      return fail("the " + std::string(name) + " field is not an octal number");
    }
  }
  return v;
}

// The "path" record of a pax extended header, if any: records read
// "<length> <key>=<value>\n".
Result<std::optional<std::string>> pax_path(std::span<const std::uint8_t> data) {
  std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
  std::optional<std::string> path;
  // A NUL ends the records, which covers the zero padding after the last one.
  while (!rest.empty() && rest.front() != '\0') {
    const auto space = rest.find(' ');
    std::size_t length = 0;
    // The decimal length runs up to the space. Once it exceeds the remaining bytes, the next digit
    // fails, which stops it from growing without bound.
    for (std::size_t i = 0; i < space && i < rest.size(); ++i) {
      if (rest[i] < '0' || rest[i] > '9' || length > rest.size()) {
        return fail("malformed pax header");
      }
      length = length * 10 + static_cast<std::size_t>(rest[i] - '0');
    }
    // The length counts the whole record. For "12 path=abc\n" it is 12: two digits, the space, 8
    // characters and the newline. The record must fit in the remaining text and end in '\n'.
    if (space == std::string_view::npos || length <= space + 1 || length > rest.size() ||
        rest[length - 1] != '\n') {
      return fail("malformed pax header");
    }
    // In the example, length - space - 2 = 8, which leaves "path=abc" without the newline.
    const std::string_view record = rest.substr(space + 1, length - space - 2);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) return fail("malformed pax header");
    // When several path records appear, the last one wins.
    if (record.substr(0, equals) == "path") path = std::string(record.substr(equals + 1));
    rest.remove_prefix(length);
  }
  return path;
}

}  // namespace

Result<std::optional<TarMember>> TarReader::next() {
  std::optional<std::string> long_path;
  while (!ended_) {
    // Running out of blocks is a clean end only exactly at the image's end with no name record
    // still waiting for its member.
    if (image_.size() - pos_ < kBlock) {
      if (pos_ == image_.size() && !long_path) break;
      return fail("the tar header is truncated");
    }
    const auto header = image_.subspan(pos_, kBlock);
    // A single zero block ends the archive; a second one is not required.
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) {
      break;
    }
    auto checksum = number(header, 148, 8, "checksum");
    if (!checksum) return fail(checksum.error());
    // The sum of the header's bytes with the checksum field read as spaces;
    // some old writers summed signed bytes.
    std::uint64_t sum = 8 * ' ';
    std::int64_t signed_sum = 8 * ' ';
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The checksum bytes themselves are skipped; they were counted as the 8 spaces above.
      if (i >= 148 && i < 156) continue;
      sum += header[i];
      signed_sum += static_cast<std::int8_t>(header[i]);
    }
    if (*checksum != sum && static_cast<std::int64_t>(*checksum) != signed_sum) {
      return fail("the tar header checksum is wrong");
    }
    auto size = number(header, 124, 12, "size");
    if (!size) return fail(size.error());
    const std::size_t data_at = pos_ + kBlock;
    const std::size_t available = image_.size() - data_at;
    // Only the data must fit. The padding is clamped to what remains, so a final member without
    // full padding still reads.
    if (*size > available) return fail("the tar member's data is truncated");
    const auto data = image_.subspan(data_at, *size);
    const std::size_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    pos_ = data_at + std::min<std::size_t>(padded, available);

    const char type = static_cast<char>(header[156]);
    // The name record's data is the path, cut at its first NUL; the loop goes on to the member it
    // names.
    if (type == 'L') {
      std::string_view name(reinterpret_cast<const char*>(data.data()), data.size());
      long_path = std::string(name.substr(0, name.find('\0')));
      continue;
    }
    if (type == 'x') {
      auto path = pax_path(data);
      if (!path) return fail(path.error());
      // An 'x' record without a path leaves any earlier long_path in place.
      if (*path) long_path = std::move(*path);
      continue;
    }
    if (type == 'g' || type == 'K') continue;

    TarMember member;
    // A NUL type flag is reported as '0', a regular file.
    member.type = type == '\0' ? '0' : type;
    member.data = data;
    if (long_path) {
      member.path = std::move(*long_path);
    } else {
      member.path = std::string(field(header, 0, 100));
      // POSIX ustar keeps a path prefix; GNU headers ("ustar  ") use those bytes otherwise.
      if (field(header, 257, 6) == "ustar" && header[262] == '\0') {
        const auto prefix = field(header, 345, 155);
        if (!prefix.empty()) member.path = std::string(prefix) + "/" + member.path;
      }
    }
    return std::optional<TarMember>(std::move(member));
  }
  // Reached only at a zero block or a clean end, never after an error.
  ended_ = true;
  return std::optional<TarMember>();
}

}  // namespace speech_enhancement
