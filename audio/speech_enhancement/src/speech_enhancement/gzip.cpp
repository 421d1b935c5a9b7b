/*
 * Decompresses a gzip stream with zlib into one growing buffer, decoding each concatenated member
 * in turn. The buffer starts at twice the input size (at least 4096 bytes) and doubles whenever it
 * fills. `used` counts the bytes written, and the result is trimmed to that count.
 */
#include "speech_enhancement/gzip.hpp"

#include <limits>
#include <string>

#include <zlib.h>

namespace speech_enhancement {

Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> compressed) {
  // avail_in is a uInt, so a larger span could not be handed to zlib at once.
  if (compressed.size() > std::numeric_limits<uInt>::max()) {
    return fail("the gzip stream is too large");
  }
  z_stream z{};
  // 16 + 15: a gzip wrapper and the largest window.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("zlib could not start");
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());

  std::vector<std::uint8_t> out(std::max<std::size_t>(compressed.size() * 2, 4096));
  std::size_t used = 0;
  std::string error;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used,
                                                          std::numeric_limits<uInt>::max()));
    const uInt room = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    used += room - z.avail_out;
    if (rc == Z_STREAM_END) {
      // Input left after a member's end is read as the next member; trailing bytes that are not
      // gzip fail with zlib's header message.
      if (z.avail_in == 0) break;
      // Another gzip member follows.
      inflateReset(&z);
      continue;
    }
    if (rc == Z_OK) continue;
    // A buffer error with output room left means inflate ran out of input, so the stream was cut
    // short.
    if (rc == Z_BUF_ERROR && z.avail_out != 0) {
      error = "the gzip stream ends early";
    } else if (rc == Z_BUF_ERROR) {
      // With the output full, the next pass supplies more room.
      continue;
    } else {
      error = std::string("invalid gzip stream: ") + (z.msg ? z.msg : "zlib error " + std::to_string(rc));
    }
    break;
  }
  // Runs on both the success and error paths, so zlib's state is released either way.
  inflateEnd(&z);
  if (!error.empty()) return fail(error);
  out.resize(used);
  return out;
}

}  // namespace speech_enhancement
