/*
 * Turns a RoomError into its display text, which by kind is a fixed phrase, the inner text wrapped
 * in one, or the inner text itself, and into a debug form: the kind's name, followed by the inner
 * text in quotes for the kinds that carry one.
 */
#include "room/error.hpp"

namespace weft_client_lib::room {

namespace {
const char* kind_name(RoomError::Kind kind) {
  switch (kind) {
    case RoomError::Kind::Abandoned: return "Abandoned";
    case RoomError::Kind::Connect: return "Connect";
    case RoomError::Kind::ConnectionLost: return "ConnectionLost";
    case RoomError::Kind::Requested: return "Requested";
    case RoomError::Kind::Gateway: return "Gateway";
    case RoomError::Kind::Pool: return "Pool";
    case RoomError::Kind::Encode: return "Encode";
    case RoomError::Kind::Decode: return "Decode";
    case RoomError::Kind::Json: return "Json";
    case RoomError::Kind::UnpackedUserData: return "UnpackedUserData";
    case RoomError::Kind::FilterRejectedUserData: return "FilterRejectedUserData";
    case RoomError::Kind::Datagram: return "Datagram";
  }
  // Reached only for a Kind value outside the listed enumerators.
  return "?";
}

// False for the kinds that carry no inner text; debug() prints only their name.
bool has_payload(RoomError::Kind kind) {
  switch (kind) {
    case RoomError::Kind::Abandoned:
    case RoomError::Kind::ConnectionLost:
    case RoomError::Kind::Requested:
    case RoomError::Kind::UnpackedUserData:
    case RoomError::Kind::FilterRejectedUserData:
      return false;
    default:
      return true;
  }
}
}  // namespace

std::string RoomError::text() const {
  switch (kind) {
    case Kind::Abandoned: return "room has been abandoned";
    case Kind::ConnectionLost: return "connection lost";
    case Kind::Requested: return "room closed by user request";
    case Kind::Gateway: return "gateway failed with (" + inner + ")";
    case Kind::UnpackedUserData: return "user data not packed";
    case Kind::FilterRejectedUserData: return "filter rejected user data";
    case Kind::Datagram: return "invalid datagram (" + inner + ")";
    // Connect, Pool, Encode, Decode and Json show their inner text as it is.
    default: return inner;
  }
}

std::string RoomError::debug() const {
  std::string out = kind_name(kind);
  if (has_payload(kind)) {
    out += "(\"";
    for (char c : inner) {
      // Only quotes and backslashes are escaped: Json with inner a"b gives Json("a\"b"), while
      // newlines and other bytes pass through.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\")";
  }
  return out;
}

}  // namespace weft_client_lib::room
