/*
 * Validates header names and values and keeps the regular fields as entries in first-insertion
 * order, each entry holding every value of one name. Lookups scan the entries linearly until a
 * 17th distinct name arrives. At that point append builds a hash index over all entries and keeps
 * it current from then on. find then only compares names whose hash matches.
 */
#include "h3/header_map.hpp"

#include <functional>

namespace weft_common::h3 {

namespace {

constexpr std::size_t kLinearScanNames = 16;

bool is_token_lower(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::size_t hash_name(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_lower(c)) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Bytes 0x80..0xFF pass because c is unsigned; e.g. "a\tb" is valid, while "a\rb" is not.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view HeaderMap::text(AppendError e) {
  switch (e) {
    case AppendError::InvalidName: return kInvalidHeaderNameText;
    case AppendError::InvalidValue: return kInvalidHeaderValueText;
    case AppendError::TooManyNames: return kTooManyHeaderNamesText;
  }
  // Reached only for a value outside the three enumerators, and gives empty text.
  return {};
}

std::optional<std::size_t> HeaderMap::find(std::string_view name) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name == name) return i;
    }
    return std::nullopt;
  }
  // Several names can share one hash, so each candidate's name is still compared.
  auto [it, end] = index_.equal_range(hash_name(name));
  for (; it != end; ++it) {
    if (entries_[it->second].name == name) return it->second;
  }
  return std::nullopt;
}

// Both checks and the name limit come before any change, so a failed append leaves the map as it
// was. A name already present only gains a value and never counts toward kMaxNames.
std::optional<HeaderMap::AppendError> HeaderMap::append(std::string name, std::string value) {
  if (!is_valid_header_name(name)) return AppendError::InvalidName;
  if (!is_valid_header_value(value)) return AppendError::InvalidValue;
  if (auto i = find(name)) {
    entries_[*i].values.push_back(std::move(value));
    return std::nullopt;
  }
  if (entries_.size() >= kMaxNames) return AppendError::TooManyNames;
  entries_.push_back(Entry{std::move(name), {}});
  entries_.back().values.push_back(std::move(value));
  if (entries_.size() == kLinearScanNames + 1) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      index_.emplace(hash_name(entries_[i].name), static_cast<std::uint32_t>(i));
    }
  } else if (!index_.empty()) {
    index_.emplace(hash_name(entries_.back().name), static_cast<std::uint32_t>(entries_.size() - 1));
  }
  return std::nullopt;
}

const std::string* HeaderMap::get(std::string_view name) const {
  auto i = find(name);
  // Every entry is created with one value and values are never removed, so front() always exists
  // for a found entry.
  return i ? &entries_[*i].values.front() : nullptr;
}

std::span<const std::string> HeaderMap::get_all(std::string_view name) const {
  auto i = find(name);
  if (!i) return {};
  return entries_[*i].values;
}

}  // namespace weft_common::h3
