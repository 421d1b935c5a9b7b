#pragma once
// The one piece of JSON writing we do by hand: a string literal. Where we
// write JSON ourselves (token headers, the room filter's rendering) the text
// is compared byte for byte by peers, so the escaping is fixed here: '"',
// '\\' and the five short escapes, other control bytes as \u00xx (lower-case
// hex), every other byte as it is (the caller has checked UTF-8 where that
// matters). Pure function, any thread.

#include <string>
#include <string_view>

namespace weft_common::json {

// Appends `text` to `out` as a quoted JSON string.
inline void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace weft_common::json
