// Requests on bidirectional streams: how the client judges a stream that the
// server opened (it accepts none), and the error of the client's own extended
// CONNECT and of the replies it sends.
//
// Pure code; any thread. The transport's `reject_all_bidi_streams` reads each
// server stream's first frame, asks `judge_server_stream` what to do, and
// does it (reset, stop, or reply with a HEADERS frame holding ":status").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "h3/codes.hpp"
#include "h3/frame.hpp"
#include "h3/header_map.hpp"
#include "h3/pseudo_headers.hpp"

namespace weft_common::h3 {

// ---- query of a request path ----

// A SemVer 2.0.0 version.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the '-'
  std::string build;        // without the '+'
  static std::optional<SemanticVersion> parse(std::string_view text);
  bool operator==(const SemanticVersion&) const = default;
};
// A "version" parameter that is no semantic version.
struct InvalidVersion {
  bool operator==(const InvalidVersion&) const = default;
};

enum class ApiVersion { V1, V2, Unknown };

struct QueryParameters {
  std::optional<std::variant<SemanticVersion, InvalidVersion>> version;  // "version"
  std::optional<ApiVersion> api_version;                                 // "api-version"
  std::optional<std::string> uid;                                        // "uid"

  // Reads the query of ":path" (form-urlencoded; first occurrence of each
  // key counts). Fails when ":path" is missing, holds a byte outside TAB and
  // 0x20..0x7E, or is not an origin-form path ("/" first, no space, TAB or
  // '#').
  static std::optional<QueryParameters> try_parse(const PseudoHeaders& pseudo);
};

// ---- classification ----

struct RequestClass {
  enum Kind { NotWebTransport, Rejected, Accepted };
  Kind kind = NotWebTransport;
  std::string_view status;  // Rejected: "400" or "501"
  QueryParameters params;   // Accepted
};

// A WebTransport request is CONNECT, https, protocol "webtransport" and a
// path. Its query must parse and any "version" must be a semantic version
// ("400"); its API version must be in `accepted` ("501").
RequestClass classify_request(const PseudoHeaders& pseudo, const HeaderMap& fields,
                              std::span<const ApiVersion> accepted);

// ---- server-opened bidirectional streams ----

struct ServerStreamVerdict {
  enum Action {
    ResetSend,    // reset the send side and stop the receive side with `code`
    StopReceive,  // stop the receive side with `code`; release both sides
    Reply,        // send ":status" `status` (outcome ignored), then stop the
                  // receive side with `code` (H3_NO_ERROR); release both sides
  };
  enum class Log { None, Warn, Error };

  Action action;
  H3ErrorCode code;
  std::string_view status;  // Reply only
  Log log = Log::None;      // target weft_common::h3::request
  std::string_view log_text;
};

// What to do with a server-opened stream given how reading its first frame
// ended. The client accepts no request: WebTransport streams are reset with
// H3_REQUEST_REJECTED, HTTP requests get "421", "400" or "501", anything
// else is stopped with H3_REQUEST_INCOMPLETE.
ServerStreamVerdict judge_server_stream(const FrameRead& first, std::uint64_t session_id);

// ---- error of the extended CONNECT and of replies ----

// Variants (display text):
//   Rejected(status)        the status between double quotes, e.g. "\"444\""
//   Connection(text)        the transport's connection error text
//   Send(text)              the transport's stream write error text
//   Frame(FrameError)       the frame error's text
//   UnsupportedApiVersion   "server does not support api version"
//   VarIntBoundsExceeded    "value too large for varint encoding"
// The transport wraps its own errors by their display text.
class RequestError {
 public:
  struct Rejected {
    std::string status;
    bool operator==(const Rejected&) const = default;
  };
  struct Connection {
    std::string text;
    bool operator==(const Connection&) const = default;
  };
  struct Send {
    std::string text;
    bool operator==(const Send&) const = default;
  };
  struct UnsupportedApiVersion {
    bool operator==(const UnsupportedApiVersion&) const = default;
  };
  struct VarIntBoundsExceeded {
    bool operator==(const VarIntBoundsExceeded&) const = default;
  };
  using Variant = std::variant<Rejected, Connection, Send, FrameError, UnsupportedApiVersion, VarIntBoundsExceeded>;

  RequestError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }
  std::string text() const;

  friend bool operator==(const RequestError&, const RequestError&) = default;

 private:
  Variant v_;
};

}  // namespace weft_common::h3
