/*
 * Maps each datagram error value to its fixed display text. Both MessagePack read kinds take their
 * wording from the codec's fault text.
 */
#include "datagram/errors.hpp"

namespace weft_common::datagram {

std::string_view DeserializationError::text() const {
  switch (kind) {
    case Kind::IO: return "failed to fill whole buffer";
    case Kind::Invalid:
      switch (rule) {
        case Rule::TrailingBytes: return "trailing bytes";
        case Rule::Only3dPosition: return "only 3d position supported";
        case Rule::TooManyChannels: return "too many channels";
      }
      // An Invalid error whose rule matches no case leaves the switch here and ends with the empty
      // text below.
      break;
    case Kind::NumValueRead:
    case Kind::ValueRead: return codec::msgpack::fault_text(fault);
    case Kind::InvalidChannel: return "invalid channel";
  }
  return "";
}

std::string_view SerializationError::text() const {
  if (kind == Kind::ValueWrite) return "error while writing multi-byte MessagePack value";
  // Any IO error other than WriteZero reads as unsupported.
  return io == Io::WriteZero ? "failed to write whole buffer" : "unsupported datagram kind";
}

}  // namespace weft_common::datagram
