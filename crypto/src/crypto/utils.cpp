#include "crypto/utils.hpp"

#include <cstring>

#include "codec/msgpack_read.hpp"

namespace vesk::crypto {

RandomSource system_random() {
  // The common source lives for the whole process: share it without owning it.
  return RandomSource(RandomSource(), &weft_common::random::system_random());
}

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace vesk::crypto

namespace vesk::crypto::utils {

Result<std::size_t> copy_unchanged(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept {
  Buffer buffer(out);
  if (!buffer.write(input)) return fail(CryptoError::UnexpectedEndOfData);
  return input.size();
}

}  // namespace vesk::crypto::utils

namespace vesk::crypto::rpc {

Result<void> skip_objects(utils::Reader& reader, std::uint64_t count) noexcept {
  namespace msgpack = weft_common::codec::msgpack;
  const auto data = reader.data;
  std::size_t pos = reader.pos;
  // Every voice frame passes here twice (sealing and opening), so the items
  // a media header is made of (fixints, fixarrays, sized integers) are
  // stepped over inline; any other item goes whole to the wire library's
  // skip rule.
  while (count > 0) {
    if (pos >= data.size()) return fail(CryptoError::UnexpectedEndOfData);
    const std::uint8_t m = data[pos];
    if (m <= 0x7F || m >= 0xE0) {
      ++pos;
      --count;
    } else if ((m & 0xF0) == 0x90) {
      ++pos;
      count = count - 1 + (m & 0x0Fu);
    } else if (m >= 0xCC && m <= 0xD3) {
      const std::size_t width = std::size_t{1} << ((m - 0xCC) & 3);
      if (data.size() - pos <= width) return fail(CryptoError::UnexpectedEndOfData);
      pos += 1 + width;
      --count;
    } else {
      const auto end = msgpack::skip_object(data, pos);
      if (!end) {
        // 0xC1 is the one failure that is not the input running out.
        const bool reserved = end.error().fault == msgpack::ReadFault::DataMissing && !end.error().end_of_input;
        return fail(reserved ? CryptoError::InvalidFormat : CryptoError::UnexpectedEndOfData);
      }
      if (*end > data.size()) return fail(CryptoError::UnexpectedEndOfData);
      pos = static_cast<std::size_t>(*end);
      --count;
    }
  }
  reader.pos = pos;
  return {};
}

}  // namespace vesk::crypto::rpc
