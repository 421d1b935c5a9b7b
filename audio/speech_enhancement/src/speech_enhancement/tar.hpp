// TarReader: the members of an uncompressed tar image, in order, as views into
// it. Reads POSIX ustar and GNU headers, checks each header's checksum, and
// applies GNU long names ('L') and pax "path" records ('x') to the member that
// follows them; those records, and global pax headers, are not members
// themselves. The archive ends at a zero block or at the end of the image.
//
// Views only: the image must outlive the reader and its members.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "speech_enhancement/error.hpp"

namespace speech_enhancement {

struct TarMember {
  std::string path;  // as stored: bytes, not necessarily UTF-8
  char type = '0';   // the header's type flag ('0' regular file, '5' directory, ...)
  std::span<const std::uint8_t> data;
};

class TarReader {
 public:
  explicit TarReader(std::span<const std::uint8_t> image) : image_(image) {}

  // The next member; nothing at the end of the archive; an error for a
  // damaged header or a member whose data the image does not hold.
  Result<std::optional<TarMember>> next();

 private:
  std::span<const std::uint8_t> image_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace speech_enhancement
