// The regular (non-pseudo) fields of an HTTP message: an ordered multimap from
// lowercase header names to header values.
//
// Names keep the order in which they were first inserted; the values of one
// name keep theirs; a repeated name adds a value and never replaces one.
// Pure value type; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace weft_common::h3 {

// A header name: non-empty, HTTP token characters, no uppercase letters.
bool is_valid_header_name(std::string_view name);
// A header value: every byte is TAB or 0x20..0xFF except 0x7F.
bool is_valid_header_value(std::string_view value);

inline constexpr std::string_view kInvalidHeaderNameText = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValueText = "failed to parse header value";
inline constexpr std::string_view kTooManyHeaderNamesText = "too many header names";

class HeaderMap {
 public:
  // A peer cannot make us hold more distinct names than this.
  static constexpr std::size_t kMaxNames = 32768;

  struct Entry {
    std::string name;
    std::vector<std::string> values;
    bool operator==(const Entry&) const = default;
  };

  enum class AppendError { InvalidName, InvalidValue, TooManyNames };
  // Fixed display text of an AppendError.
  static std::string_view text(AppendError e);

  // Validates both and appends. The map is unchanged on error.
  std::optional<AppendError> append(std::string name, std::string value);

  // First value of `name`, or null.
  const std::string* get(std::string_view name) const;
  // All values of `name` in order (empty when absent).
  std::span<const std::string> get_all(std::string_view name) const;

  // Entries in map order.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t name_count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const HeaderMap& a, const HeaderMap& b) { return a.entries_ == b.entries_; }

 private:
  std::optional<std::size_t> find(std::string_view name) const;

  std::vector<Entry> entries_;
  // Built once there are enough names that a linear scan would let a peer
  // make decoding quadratic: name hash -> entry index.
  std::unordered_multimap<std::size_t, std::uint32_t> index_;
};

}  // namespace weft_common::h3
