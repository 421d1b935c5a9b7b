#include "uri.hpp"

#include <cctype>

namespace weft_common::uri {
namespace {

// Covers the scheme's characters after the first, which parse_checked separately requires to be a
// letter.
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

Expected<Uri, std::string> Uri::parse_checked(std::string_view text) {
  auto refuse = [](const char* why) { return unexpected(std::string(why)); };
  // Everything before the first "://" is the scheme; a text without one is refused.
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return refuse("relative URL without a base");
  const std::string_view scheme = text.substr(0, colon);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return refuse("invalid scheme");
  for (unsigned char c : scheme) {
    if (!scheme_char(c)) return refuse("invalid scheme");
  }
  Uri uri;
  uri.scheme = std::string(scheme);

  std::string_view rest = text.substr(colon + 3);
  // The fragment is cut before splitting, so '#' never reaches the path check, and a '#' inside
  // the authority also ends it.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The authority ends at the first '/' or '?', and that character starts the tail.
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  // Every authority character, user info included, is checked before the user info is stripped.
  for (unsigned char c : authority) {
    if (!authority_char(c)) return refuse("invalid domain character");
  }
  // Everything up to the last '@' is user info and is dropped; a second '@' is refused, e.g.
  // "a@b@h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (authority.substr(0, at).find('@') != std::string_view::npos) return refuse("invalid domain character");
    authority = authority.substr(at + 1);
  }
  // Percent-escapes only in the user info.
  if (authority.find('%') != std::string_view::npos) return refuse("invalid domain character");

  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets: "[::1]:443" gives host "[::1]" and port 443. "[]" and a
  // missing ']' are refused.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close <= 1) return refuse("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return refuse("invalid IPv6 address");
      port = after.substr(1);
      if (port.empty()) return refuse("invalid port number");
    }
  } else {
    // Outside a leading bracket, brackets are refused, and a second ':' makes the port invalid.
    if (authority.find_first_of("[]") != std::string_view::npos) return refuse("invalid domain character");
    const auto c = authority.find(':');
    if (c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      if (port.empty() || port.find(':') != std::string_view::npos) return refuse("invalid port number");
    }
  }
  if (host.empty()) return refuse("empty host");
  uri.host = std::string(host);
  if (!port.empty()) {
    // The limit is checked after each digit, so the value never passes 65535 before refusal.
    // "99999" fails at its fifth digit (9999 * 10 + 9), and leading zeros are kept, e.g. "0443"
    // gives 443.
    std::uint32_t value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return refuse("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(ch - '0');
      if (value > 65535) return refuse("invalid port number");
    }
    uri.port = static_cast<std::uint16_t>(value);
  }

  for (unsigned char c : tail) {
    if (!path_char(c)) return refuse("invalid character in path or query");
  }
  // An empty tail becomes "/", and a bare query gets a "/" in front: "h:1?x" gives "/?x".
  uri.path_and_query = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
  return uri;
}

// Keeps only success or failure; the reason text is dropped.
std::optional<Uri> Uri::parse(std::string_view text) {
  auto parsed = parse_checked(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string Uri::to_string() const {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about
  // `":" + std::to_string(...)`.
  std::string out = scheme;
  out += "://";
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += path_and_query;
  return out;
}

}  // namespace weft_common::uri
