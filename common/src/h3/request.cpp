/*
 * Parses the query of a request path and its semantic version, classifies a request's
 * pseudo-headers, decides what the client does with a stream the server opened, and formats
 * request errors. Control runs from `judge_server_stream` through `classify_request` and
 * `QueryParameters::try_parse` to `SemanticVersion::parse`. `form_decode` is applied to every
 * query key and value, and the functions keep no state between calls.
 */
#include "h3/request.hpp"

#include <charconv>

namespace weft_common::h3 {

namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric SemVer identifier: digits, no leading zero, fits u64.
std::optional<std::uint64_t> parse_numeric(std::string_view s) {
  // Empty strings and leading zeros are refused here ('0' passes, '01' does not); `from_chars`
  // then reports values above 2^64 - 1 as an error.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; in a pre-release,
// numeric identifiers have no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    // Walks one identifier per dot: 'rc.1' yields 'rc', then '1'. An empty identifier from '..', a
    // leading dot or a trailing dot fails.
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
    }
    // Leading zeros are refused only in pre-release numeric identifiers; build metadata may hold
    // '007'.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Cuts "<sep><identifiers>" off `text` into `out`; false when the
// identifiers are invalid. Nothing to cut is fine.
bool cut_suffix(std::string_view& text, char sep, bool pre_release, std::string& out) {
  const std::size_t at = text.find(sep);
  // Splits at the first separator; everything after it must be valid identifiers, so a second '+'
  // fails while a further '-' is just an identifier character.
  if (at == std::string_view::npos) return true;
  const std::string_view suffix = text.substr(at + 1);
  if (!valid_identifiers(suffix, pre_release)) return false;
  out = std::string(suffix);
  text = text.substr(0, at);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: '+' is a space, %XX a byte; a '%' that
// starts no valid escape stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape needs two more characters: 'a%2Bb+c' decodes to 'a+b c', while a trailing '%4' is
    // kept as it is.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr std::string_view kWebTransportInvalidSession = "webtransport request for invalid session id";
constexpr std::string_view kNoInitialHeaders = "did not receive an initial headers frame on new request";
constexpr std::string_view kNoFullFrame = "failed reading a full frame in h3 request stream";

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  // Build metadata is cut first so a '-' inside it is not taken as a pre-release: '1.2.3-rc.1+b-7'
  // gives build 'b-7', pre-release 'rc.1' and core '1.2.3'.
  SemanticVersion v;
  // Build metadata after the first '+', then the pre-release after the first '-'.
  if (!cut_suffix(text, '+', false, v.build) || !cut_suffix(text, '-', true, v.pre_release)) return std::nullopt;
  const std::size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const std::size_t dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_numeric(text.substr(0, dot1));
  const auto minor = parse_numeric(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_numeric(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<QueryParameters> QueryParameters::try_parse(const PseudoHeaders& pseudo) {
  if (!pseudo.path) return std::nullopt;
  const std::string_view path = *pseudo.path;
  // TAB passes this byte check but is refused just below, along with space and '#'.
  for (unsigned char c : path) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.find_first_of(" \t#") != std::string_view::npos) return std::nullopt;

  QueryParameters params;
  // The query is everything after the first '?'; without one there are no parameters, and parsing
  // still succeeds.
  const std::size_t q = path.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : path.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs from '&&' or a trailing '&' are skipped; a pair without '=' gets an empty value.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // Only the first occurrence of each known key counts, even an invalid version, since
    // `InvalidVersion` still fills the slot; other keys are ignored.
    if (key == "version" && !params.version) {
      if (auto v = SemanticVersion::parse(value)) {
        params.version = *v;
      } else {
        params.version = InvalidVersion{};
      }
    } else if (key == "api-version" && !params.api_version) {
      // Anything other than exactly 'v1' or 'v2', including an empty value, becomes `Unknown`.
      params.api_version = value == "v1" ? ApiVersion::V1 : value == "v2" ? ApiVersion::V2 : ApiVersion::Unknown;
    } else if (key == "uid" && !params.uid) {
      params.uid = std::move(value);
    }
  }
  return params;
}

RequestClass classify_request(const PseudoHeaders& pseudo, const HeaderMap& /*fields*/,
                              std::span<const ApiVersion> accepted) {
  // `fields` is not consulted; failing any of these four conditions returns the request
  // unclassified as `NotWebTransport`.
  const bool webtransport = pseudo.method == "CONNECT" && pseudo.scheme == "https" &&
                            pseudo.protocol == "webtransport" && pseudo.path.has_value();
  if (!webtransport) return {RequestClass::NotWebTransport, {}, {}};
  auto params = QueryParameters::try_parse(pseudo);
  if (!params) return {RequestClass::Rejected, "400", {}};
  if (params->version && std::holds_alternative<InvalidVersion>(*params->version)) {
    return {RequestClass::Rejected, "400", {}};
  }
  // An absent or `Unknown` API version never matches, so it gives '501' even if `accepted` lists
  // `Unknown`; an empty `accepted` always gives '501' here.
  bool known = false;
  for (ApiVersion v : accepted) {
    known = known || (params->api_version && *params->api_version == v && v != ApiVersion::Unknown);
  }
  if (!known) return {RequestClass::Rejected, "501", {}};
  return {RequestClass::Accepted, {}, std::move(*params)};
}

ServerStreamVerdict judge_server_stream(const FrameRead& first, std::uint64_t session_id) {
  using V = ServerStreamVerdict;
  // A read that did not yield a complete frame is stopped and logged as an error.
  const Frame* frame = std::get_if<Frame>(&first);
  if (frame == nullptr) {
    return {V::StopReceive, H3ErrorCode::RequestIncomplete, {}, V::Log::Error, kNoFullFrame};
  }
  if (const auto* wt = frame->get<WebTransportBidiStreamFrame>()) {
    // A stream for this session is reset quietly; one naming another session id is reset too, but
    // logged as a warning.
    if (wt->session_id == session_id) return {V::ResetSend, H3ErrorCode::RequestRejected, {}, V::Log::None, {}};
    return {V::ResetSend, H3ErrorCode::RequestRejected, {}, V::Log::Warn, kWebTransportInvalidSession};
  }
  if (const auto* headers = frame->get<HeadersFrame>()) {
    const RequestClass c = classify_request(headers->section.pseudo, headers->section.fields, {});
    // With no accepted API version nothing is Accepted; keep it a refusal.
    const std::string_view status = c.kind == RequestClass::NotWebTransport ? "421"
                                    : c.kind == RequestClass::Rejected      ? c.status
                                                                            : "501";
    return {V::Reply, H3ErrorCode::NoError, status, V::Log::None, {}};
  }
  // Any other first frame means the stream did not begin with HEADERS.
  return {V::StopReceive, H3ErrorCode::RequestIncomplete, {}, V::Log::Error, kNoInitialHeaders};
}

std::string RequestError::text() const {
  struct Visitor {
    std::string operator()(const Rejected& r) const {
      // Quoted debug form: quotes and backslashes escaped.
      std::string out = "\"";
      for (char c : r.status) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      return out + "\"";
    }
    std::string operator()(const Connection& c) const { return c.text; }
    std::string operator()(const Send& s) const { return s.text; }
    std::string operator()(const FrameError& f) const { return f.text(); }
    std::string operator()(const UnsupportedApiVersion&) const { return "server does not support api version"; }
    std::string operator()(const VarIntBoundsExceeded&) const {
      return std::string(buffer_chain::VarIntBoundsExceeded::text);
    }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace weft_common::h3
