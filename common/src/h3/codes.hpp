// HTTP/3 code points the client uses: unidirectional stream types and the
// error codes sent as QUIC application error codes (RFC 9114 sections 6.2
// and 8.1). Written on the wire as varints.
#pragma once

#include <cstdint>

namespace weft_common::h3 {

enum class StreamType : std::uint64_t {
  Control = 0x00,
  Push = 0x01,
  QpackEncoder = 0x02,
  QpackDecoder = 0x03,
  WebTransportUni = 0x54,  // followed by the session id
};

enum class H3ErrorCode : std::uint64_t {
  NoError = 0x100,
  GeneralProtocolError = 0x101,
  InternalError = 0x102,
  StreamCreationError = 0x103,
  ClosedCriticalStream = 0x104,
  FrameUnexpected = 0x105,
  FrameError = 0x106,
  ExcessiveLoad = 0x107,
  SettingsError = 0x109,
  MissingSettings = 0x10A,
  RequestRejected = 0x10B,
  RequestIncomplete = 0x10D,
};

}  // namespace weft_common::h3
