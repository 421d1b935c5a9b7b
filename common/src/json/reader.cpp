/*
 * Parses JSON text with a single-thread cursor: literals, numbers (kept as unsigned, signed or
 * float), strings with escapes and strict UTF-8, and whole values built into Value. It also
 * provides the typed scalar readers and the separator checks that shape readers call. Every
 * failure is thrown as Failure through fail or peek_fail, positioned from the cursor. positioned
 * gives position-less custom errors the place where the value ended. Nested arrays and objects
 * recurse through parse_value; enter uses up one level of remaining_depth_ and finish gives it
 * back before checking the closing bracket.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace weft_common::json {
namespace {

// These texts are the exact messages callers see, shared by the scalar, sequence and map paths.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Encodes a code point as 1 to 4 UTF-8 bytes. For example, 0xE9 becomes 0xC3 0xA9. parse_str never
// passes a surrogate, because it either pairs surrogates or fails on them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // b reads without a bounds check; the size check below runs before any continuation byte is
  // read, and callers only pass an i that lies inside s.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
  // exceed 0x10FFFF, so both fall to the reject branch, as do bare continuation bytes (0x80 to
  // 0xBF).
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms and the UTF-16 surrogate range. For example, ED A0
  // 80 decodes to 0xD800 and gets length 0.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

}  // namespace

// Walks one sequence at a time, so a single bad byte anywhere fails the whole text; empty text
// passes.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Shortest text that reads back as the same double: plain digits with a
// decimal point for magnitudes from 1e-5 up to 1e16, exponent form outside.
std::string describe_float(double value) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
  } else {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]xx
    std::string sign;
    if (sci[0] == '-') {
      sign = "-";
      sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp10 = std::stoi(sci.substr(e + 1));
    const int n = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point after the first digit
    // Zero arrives as "0e+00". The sign was split off above, so -0.0 prints as "-0.0".
    if (digits == "0") {
      text = sign + "0.0";
    } else if (kk > 0 && kk <= 16) {
      // The digits end before the point and are padded with zeros, so 1e15 becomes
      // "1000000000000000.0".
      if (n <= kk) {
        text = sign + digits + std::string(kk - n, '0') + ".0";
      } else {
        text = sign + digits.substr(0, kk) + "." + digits.substr(kk);
      }
    } else if (kk > -5 && kk <= 0) {
      // Leading zeros after the point: 1.5e-3 has kk -2 and becomes "0.0015".
      text = sign + "0." + std::string(-kk, '0') + digits;
    } else {
      // The exponent goes through to_string, so it has no plus sign and no padding: 1.5e20 becomes
      // "1.5e20".
      std::string mant = digits.substr(0, 1);
      if (n > 1) mant.append(".").append(digits, 1);
      text = sign + mant + "e" + std::to_string(kk - 1);
    }
  }
  return "floating point `" + text + "`";
}

std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool parse(std::string_view text, Value* out, Error* error) {
  return read_whole(text, [](Reader& r) { return r.parse_value(); }, out, error);
}

std::optional<unsigned char> Reader::peek() const {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
  return std::nullopt;
}

// Only the four JSON whitespace bytes are skipped; the returned byte is left unconsumed.
std::optional<unsigned char> Reader::parse_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return std::nullopt;
}

unsigned char Reader::need_value() {
  const auto peek = parse_whitespace();
  if (!peek) peek_fail(kEofValue);
  return *peek;
}

// Borrows error("") just to compute the position at the cursor, and copies only line and column so
// the original message stays.
void Reader::place(Error& error) const {
  const Error here = this->error("");
  error.line = here.line;
  error.column = here.column;
}

namespace {
Error at(std::string_view text, std::size_t index, std::string message) {
  Error e{std::move(message)};
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  e.line = line;
  e.column = index - start;
  return e;
}
}  // namespace

Error Reader::error(std::string message) const {
  return at(text_, std::min(index_, text_.size()), std::move(message));
}

// Adding one makes the column name the next, not yet consumed byte. The clamp means that at the
// end of the text it equals error().
Error Reader::peek_error(std::string message) const {
  return at(text_, std::min(index_ + 1, text_.size()), std::move(message));
}

// remaining_depth_ starts at 128, so the 128th open bracket brings it to 0 and fails before
// consuming the bracket; 127 levels succeed.
void Reader::enter() {
  if (--remaining_depth_ == 0) peek_fail("recursion limit exceeded");
  eat_char();
}

// Each byte is consumed before it is compared, so a mismatch is reported at the wrong byte itself.
// "nul" at the end of the text fails with the EOF message.
void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) fail(kEofValue);
    const char c = text_[index_++];
    if (c != expected) fail(kExpectedIdent);
  }
}

// Precondition: the cursor is at '-' or a digit, since the first byte is read without a bounds
// check. Integer digits accumulate in 64 bits; anything with a fraction, an exponent or too many
// digits is parsed again as a double from its whole text.
Reader::Number Reader::parse_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (text_[index_] == '-') {
    negative = true;
    eat_char();
  }
  // Integer part.
  if (index_ >= text_.size()) fail(kEofValue);
  const unsigned char first = static_cast<unsigned char>(text_[index_++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "01" fails at the 1.
    if (auto p = peek(); p && is_digit(*p)) peek_fail(kInvalidNumber);
  } else if (is_digit(first)) {
    significand = first - '0';
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      const unsigned d = *p - '0';
      // significand*10+d fits exactly when significand <= (UINT64_MAX-d)/10. So
      // 18446744073709551615 stays Unsigned, while ...616 sets overflow and is read as a float.
      if (!overflow && (significand > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      eat_char();
    }
  } else {
    fail(kInvalidNumber);
  }
  bool is_float = overflow;
  if (auto p = peek(); p && *p == '.') {
    is_float = true;
    eat_char();
    // The fraction needs at least one digit: "1." at the end fails with the EOF message, and "1.x"
    // fails as an invalid number.
    auto q = peek();
    if (!q) peek_fail(kEofValue);
    if (!is_digit(*q)) peek_fail(kInvalidNumber);
    while (auto r = peek()) {
      if (!is_digit(*r)) break;
      eat_char();
    }
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    is_float = true;
    eat_char();
    if (auto q = peek(); q && (*q == '+' || *q == '-')) eat_char();
    // The exponent needs a digit after its optional sign, so both "1e" and "1e+" fail.
    if (index_ >= text_.size()) fail(kEofValue);
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) fail(kInvalidNumber);
    while (auto r = peek()) {
      if (!is_digit(*r)) break;
      eat_char();
    }
  }

  Number n{Value::Kind::Unsigned};
  if (!is_float) {
    if (!negative) {
      n.u = significand;
      return n;
    }
    // -0 and negatives below INT64_MIN become floats.
    if (significand != 0 && significand <= std::uint64_t{1} << 63) {
      n.kind = Value::Kind::Signed;
      n.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                    : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  n.kind = Value::Kind::Float;
  const char* b = text_.data() + start;
  const char* e = text_.data() + index_;
  double value = 0;
  // The span includes the '-' sign; its syntax was already checked above.
  const auto res = std::from_chars(b, e, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first
    // significant digit.
    long exp10 = 0;
    const std::string_view num(b, e - b);
    const auto epos = num.find_first_of("eE");
    // The exponent digits are summed, with growth capped at about 1e9 so the long cannot overflow.
    if (epos != std::string_view::npos) {
      const auto digits = num.substr(epos + 1);
      long v = 0;
      bool neg = false;
      for (char c : digits) {
        if (c == '-') neg = true;
        if (is_digit(static_cast<unsigned char>(c)) && v < 100000000) v = v * 10 + (c - '0');
      }
      exp10 = neg ? -v : v;
    }
    const auto mant = num.substr(0, epos);
    const auto dot = mant.find('.');
    const auto int_part = mant.substr(0, dot);
    // The decimal exponent of the first significant digit: "123e400" adds 3, giving 403
    // (overflow), while "0.0001e-400" subtracts 3, giving -403 (underflow).
    const auto nz = int_part.find_first_of("123456789");
    if (nz != std::string_view::npos) {
      exp10 += static_cast<long>(int_part.size() - nz);
    } else if (dot != std::string_view::npos) {
      const auto frac = mant.substr(dot + 1);
      const auto fz = frac.find_first_not_of('0');
      exp10 -= static_cast<long>(fz == std::string_view::npos ? frac.size() : fz);
    }
    // Only overflow fails. Underflow such as "1e-400" becomes a zero that keeps the text's sign.
    if (exp10 > 0) fail("number out of range");
    value = negative ? -0.0 : 0.0;
  }
  n.f = value;
  return n;
}

// Reads exactly four hex digits, upper or lower case, giving 0 to 0xFFFF; a bad digit is consumed
// first so the error points at it.
unsigned Reader::parse_hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (index_ >= text_.size()) fail(kEofString);
    const char c = text_[index_++];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else fail("invalid escape");
    v = v * 16 + d;
  }
  return v;
}

// Starts after the opening quote and returns after consuming the closing one. Raw bytes are copied
// only as whole, well-formed UTF-8 sequences.
std::string Reader::parse_str() {
  std::string out;
  while (true) {
    if (index_ >= text_.size()) fail(kEofString);
    const unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return out;
    }
    if (c == '\\') {
      ++index_;
      if (index_ >= text_.size()) fail(kEofString);
      const char e = text_[index_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
              if (index_ >= text_.size()) fail(kEofString);
              fail("unexpected end of hex escape");
            }
            index_ += 2;
            const std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
      continue;
    }
    // Raw bytes below 0x20 are rejected (0x7F is allowed); the byte is consumed first so the
    // position names it.
    if (c < 0x20) {
      ++index_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t len = utf8_length(text_, index_);
    if (len == 0) {
      ++index_;
      fail("invalid unicode code point");
    }
    out.append(text_.substr(index_, len));
    index_ += len;
  }
}

std::string Reader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Value::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    default: return describe_float(n.f);
  }
}

// Consumes the scalar found here so that the error lands after it and can describe it, for example
// "invalid type: integer `5`, expected a string". A malformed scalar throws its own parse error
// instead. Brackets are named but not consumed.
void Reader::invalid_type_here(std::string_view expected) {
  const auto peek = this->peek();
  std::string found;
  switch (peek.value_or(0)) {
    case 'n':
      eat_char();
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      eat_char();
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat_char();
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      found = describe_number(parse_number());
      break;
    case '"':
      eat_char();
      found = describe_string(parse_str());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      peek_fail(kExpectedValue);
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Null is the default Value, so the 'n' case returns v unchanged. Object members are appended in
// text order, and repeated keys stay as separate members.
Value Reader::parse_value() {
  return positioned([&]() -> Value {
    const unsigned char peek = need_value();
    Value v;
    switch (peek) {
      case 'n':
        eat_char();
        parse_ident("ull");
        return v;
      case 't':
        eat_char();
        parse_ident("rue");
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        return v;
      case 'f':
        eat_char();
        parse_ident("alse");
        v.kind = Value::Kind::Bool;
        return v;
      case '"':
        eat_char();
        v.kind = Value::Kind::String;
        v.string = parse_str();
        return v;
      case '[': {
        enter();
        v.kind = Value::Kind::Array;
        Seq seq(*this);
        finish([&] {
          while (seq.next()) v.array.push_back(parse_value());
        }, [&] { end_seq(); });
        return v;
      }
      case '{': {
        enter();
        v.kind = Value::Kind::Object;
        Map map(*this);
        finish([&] {
          while (auto key = map.next_key()) {
            map.value();
            v.object.push_back(Member{std::move(*key), parse_value()});
          }
        }, [&] { end_map(); });
        return v;
      }
      default:
        // All three numeric fields are copied; only the one that matches kind is meaningful.
        if (peek == '-' || is_digit(peek)) {
          const Number n = parse_number();
          v.kind = n.kind;
          v.u = n.u;
          v.i = n.i;
          v.f = n.f;
          return v;
        }
        peek_fail(kExpectedValue);
    }
  });
}

// Still parses and checks the whole value, depth limit included; only the result is dropped.
void Reader::ignore_value() { (void)parse_value(); }

void Reader::end() {
  if (parse_whitespace()) peek_fail(kTrailingCharacters);
}

// Malformed numbers fail inside parse_number. Floats give "invalid type", and negatives or values
// above max give "invalid value". For example, "300" with max 255 gives "invalid value: integer
// `300`", placed just after the number.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  return positioned([&]() -> std::uint64_t {
    const unsigned char peek = need_value();
    if (peek != '-' && !is_digit(peek)) invalid_type_here(expected);
    const Number n = parse_number();
    const std::string want(expected);
    if (n.kind == Value::Kind::Float) custom("invalid type: " + describe_float(n.f) + ", expected " + want);
    if (n.kind == Value::Kind::Signed || n.u > max) {
      custom("invalid value: " + describe_number(n) + ", expected " + want);
    }
    return n.u;
  });
}

// A non-negative integer is read as Unsigned and checked only against max; a negative one is
// checked against both bounds. For example, "-5" with min 0 fails as an invalid value.
std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  return positioned([&]() -> std::int64_t {
    const unsigned char peek = need_value();
    if (peek != '-' && !is_digit(peek)) invalid_type_here(expected);
    const Number n = parse_number();
    const std::string want(expected);
    if (n.kind == Value::Kind::Float) custom("invalid type: " + describe_float(n.f) + ", expected " + want);
    if (n.kind == Value::Kind::Unsigned) {
      if (n.u > static_cast<std::uint64_t>(max)) custom("invalid value: " + describe_number(n) + ", expected " + want);
      return static_cast<std::int64_t>(n.u);
    }
    if (n.i < min || n.i > max) custom("invalid value: " + describe_number(n) + ", expected " + want);
    return n.i;
  });
}

// Any other byte goes to invalid_type_here, which never returns.
bool Reader::read_bool(std::string_view expected) {
  return positioned([&]() -> bool {
    const unsigned char peek = need_value();
    if (peek == 't') {
      eat_char();
      parse_ident("rue");
      return true;
    }
    if (peek == 'f') {
      eat_char();
      parse_ident("alse");
      return false;
    }
    invalid_type_here(expected);
  });
}

std::string Reader::read_string(std::string_view expected) {
  return positioned([&]() -> std::string {
    if (need_value() != '"') invalid_type_here(expected);
    eat_char();
    return parse_str();
  });
}

// Looks only for 'n', after skipping whitespace; "nope" fails with "expected ident". Any other
// byte is left for the caller to read.
bool Reader::read_null() {
  if (parse_whitespace() == 'n') {
    eat_char();
    parse_ident("ull");
    return true;
  }
  return false;
}

// The first call accepts an element without a comma, and later calls require one. It returns true
// with the cursor at the element and never consumes ']', which is left to end_seq. A ']' right
// after a comma is a trailing comma.
bool Reader::Seq::next() {
  auto peek = r_.parse_whitespace();
  if (peek == ']') return false;
  if (peek == ',' && !first_) {
    r_.eat_char();
    peek = r_.parse_whitespace();
  } else if (peek) {
    if (!first_) r_.peek_fail("expected `,` or `]`");
    first_ = false;
  } else {
    r_.peek_fail(kEofList);
  }
  if (!peek) r_.peek_fail(kEofValue);
  if (peek == ']') r_.peek_fail(kTrailingComma);
  return true;
}

// Follows the same comma rules as Seq::next. It returns the decoded key with the cursor after its
// closing quote; anything other than a string there fails.
std::optional<std::string> Reader::Map::next_key() {
  auto peek = r_.parse_whitespace();
  if (peek == '}') return std::nullopt;
  if (peek == ',' && !first_) {
    r_.eat_char();
    peek = r_.parse_whitespace();
  } else if (peek) {
    if (!first_) r_.peek_fail("expected `,` or `}`");
    first_ = false;
  } else {
    r_.peek_fail(kEofObject);
  }
  if (!peek) r_.peek_fail(kEofValue);
  if (peek == '"') {
    r_.eat_char();
    return r_.parse_str();
  }
  if (peek == '}') r_.peek_fail(kTrailingComma);
  r_.peek_fail("key must be a string");
}

void Reader::Map::value() {
  const auto peek = r_.parse_whitespace();
  if (peek == ':') {
    r_.eat_char();
    return;
  }
  if (peek) r_.peek_fail("expected `:`");
  r_.peek_fail(kEofObject);
}

// Runs after the visitor stops reading. If elements remain, the comma is consumed and "[1,2]" read
// for one element fails with trailing characters at the 2, while "[1,]" fails as a trailing comma.
void Reader::end_seq() {
  const auto peek = parse_whitespace();
  if (peek == ']') {
    eat_char();
    return;
  }
  if (peek == ',') {
    eat_char();
    if (parse_whitespace() == ']') peek_fail(kTrailingComma);
    peek_fail(kTrailingCharacters);
  }
  if (peek) peek_fail(kTrailingCharacters);
  peek_fail(kEofList);
}

// A comma here is always reported as a trailing comma, whether or not more members follow.
void Reader::end_map() {
  const auto peek = parse_whitespace();
  if (peek == '}') {
    eat_char();
    return;
  }
  if (peek == ',') peek_fail(kTrailingComma);
  if (peek) peek_fail(kTrailingCharacters);
  peek_fail(kEofObject);
}

}  // namespace weft_common::json
