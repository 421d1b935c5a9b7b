#pragma once
// Absolute URIs of the form scheme "://" authority [path] ["?" query]
// ["#" fragment, dropped], as the system forms them from configuration and
// token claims ("https://" followed by a token's address claim).
//
// The authority is [userinfo "@"] host [":" port] with the characters of
// RFC 3986 (a bracketed IPv6 host allowed); the port, when given, is decimal
// and fits 16 bits. Path and query take visible ASCII and UTF-8 bytes; spaces
// and control characters are refused. The path is "/" when empty.
// Pure function, plain value, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected.hpp"

namespace weft_common::uri {

struct Uri {
  std::string scheme;
  std::string host;  // IPv6 hosts keep their brackets
  std::optional<std::uint16_t> port;
  std::string path_and_query;  // at least "/"

  // nullopt when the text is not such a URI.
  static std::optional<Uri> parse(std::string_view text);
  // The same with the reason of a refusal: "relative URL without a base",
  // "invalid scheme", "empty host", "invalid port number", "invalid domain
  // character", "invalid IPv6 address", "invalid character in path or query".
  static Expected<Uri, std::string> parse_checked(std::string_view text);
  // scheme://host[:port]path_and_query (userinfo is not kept).
  std::string to_string() const;

  friend bool operator==(const Uri&, const Uri&) = default;
};

}  // namespace weft_common::uri
