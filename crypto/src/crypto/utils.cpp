#include "crypto/utils.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "codec/msgpack_read.hpp"

namespace vesk::crypto {

bool system_random(std::span<std::uint8_t> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace vesk::crypto

namespace vesk::crypto::utils {

bool Buffer::write(std::span<const std::uint8_t> bytes) {
  const auto target = extend(bytes.size());
  if (target.size() != bytes.size()) return false;
  if (!bytes.empty()) std::memmove(target.data(), bytes.data(), bytes.size());
  return true;
}

std::span<std::uint8_t> Buffer::extend(std::size_t count) noexcept {
  if (remaining() < count) return {};
  auto claimed = area_.subspan(length_, count);
  length_ += count;
  return claimed;
}

}  // namespace vesk::crypto::utils

namespace vesk::crypto::rpc {

Result<void> skip_objects(utils::Reader& reader, std::uint64_t count) noexcept {
  namespace msgpack = weft_common::codec::msgpack;
  for (; count > 0; --count) {
    const auto end = msgpack::skip_object(reader.data, reader.pos);
    if (!end) {
      // 0xC1 is the one failure that is not the input running out.
      const bool reserved = end.error().fault == msgpack::ReadFault::DataMissing && !end.error().end_of_input;
      return fail(reserved ? CryptoError::InvalidFormat : CryptoError::UnexpectedEndOfData);
    }
    if (*end > reader.data.size()) return fail(CryptoError::UnexpectedEndOfData);
    reader.pos = static_cast<std::size_t>(*end);
  }
  return {};
}

}  // namespace vesk::crypto::rpc
