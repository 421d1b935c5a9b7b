#include "uri.hpp"

#include <cctype>

namespace weft_common::uri {
namespace {

bool scheme_char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

// RFC 3986 unreserved, sub-delims and the delimiters an authority may hold.
bool authority_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

bool path_char(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8
  if (c <= 0x20 || c == 0x7F) return false;
  return c != '<' && c != '>' && c != '\\' && c != '^' && c != '`';
}

}  // namespace

std::optional<Uri> Uri::parse(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Uri uri;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (unsigned char c : scheme) {
    if (!scheme_char(c)) return std::nullopt;
  }
  uri.scheme = std::string(scheme);

  std::string_view rest = text.substr(colon + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  for (unsigned char c : authority) {
    if (!authority_char(c)) return std::nullopt;
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (authority.substr(0, at).find('@') != std::string_view::npos) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  if (authority.find('%') != std::string_view::npos) return std::nullopt;  // only in userinfo

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (host.size() <= 2) return std::nullopt;
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    const auto c = authority.find(':');
    if (c != std::string_view::npos) {
      if (authority.find(':', c + 1) != std::string_view::npos) return std::nullopt;
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  uri.host = std::string(host);
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(ch - '0');
      if (value > 65535) return std::nullopt;
    }
    uri.port = static_cast<std::uint16_t>(value);
  }

  for (unsigned char c : tail) {
    if (!path_char(c)) return std::nullopt;
  }
  uri.path_and_query = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
  return uri;
}

std::string Uri::to_string() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + path_and_query;
}

}  // namespace weft_common::uri
