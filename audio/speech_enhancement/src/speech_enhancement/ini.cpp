/*
 * Parses INI text into sections kept in first-appearance order and answers lookups by linear
 * scans. parse reads one line at a time, tracking the index of the section that receives keys, and
 * stops at the first bad line with its number. Every lookup goes through find.
 */
#include "speech_enhancement/ini.hpp"

#include <algorithm>
#include <string>

#include "json/reader.hpp"

namespace speech_enhancement {
namespace {

// Strips only spaces and tabs; a line holding nothing else becomes empty and is skipped as blank.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Result<IniConfig> IniConfig::parse(std::string_view text) {
  if (!weft_common::json::is_utf8(text)) return fail("the text is not UTF-8");
  IniConfig config;
  // The section that takes keys now; keys before any header go to "".
  std::size_t current = std::string_view::npos;
  // Returns the index of a section with this name, or appends a new one, so a repeated header
  // continues the earlier section.
  auto open = [&](std::string name) {
    for (std::size_t i = 0; i < config.sections_.size(); ++i) {
      if (config.sections_[i].name == name) return i;
    }
    config.sections_.push_back(Section{std::move(name), {}});
    return config.sections_.size() - 1;
  };
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before the skip checks, so blank and comment lines still advance the number given in
    // errors.
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Drops the carriage return of a CRLF line ending before trimming.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    auto error = [&](std::string_view what) {
      return fail("line " + std::to_string(number) + ": " + std::string(what));
    };
    if (line.front() == '[') {
      // A lone "[" fails here too, while "[]" opens the section named "".
      if (line.back() != ']') return error("expected `]` at the end of the section header");
      current = open(std::string(trim(line.substr(1, line.size() - 2))));
      continue;
    }
    // The first `=` or `:` splits the line, so later ones stay in the value: "a = b:c" gives key a
    // with value b:c.
    const auto split = line.find_first_of("=:");
    if (split == std::string_view::npos) return error("expected `key = value`");
    const std::string key(trim(line.substr(0, split)));
    if (key.empty()) return error("the key is empty");
    std::string value(trim(line.substr(split + 1)));
    // Section "" is created only when a key appears before any header.
    if (current == std::string_view::npos) current = open("");
    auto& entries = config.sections_[current].entries;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& entry) { return entry.first == key; });
    // A repeated key keeps its first position but takes the new value.
    if (same != entries.end()) {
      same->second = std::move(value);
    } else {
      entries.emplace_back(key, std::move(value));
    }
  }
  return config;
}

const IniConfig::Section* IniConfig::find(std::string_view section) const {
  for (const auto& s : sections_) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

bool IniConfig::has_section(std::string_view section) const { return find(section) != nullptr; }

std::optional<std::string_view> IniConfig::get(std::string_view section,
                                               std::string_view key) const {
  if (const Section* s = find(section)) {
    for (const auto& [k, v] : s->entries) {
      if (k == key) return std::string_view(v);
    }
  }
  return std::nullopt;
}

const IniConfig::Entries& IniConfig::entries(std::string_view section) const {
  static const Entries kNone;
  const Section* s = find(section);
  return s ? s->entries : kNone;
}

// The views point into sections_ and stay valid only while this config lives unchanged.
std::vector<std::string_view> IniConfig::section_names() const {
  std::vector<std::string_view> names;
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

}  // namespace speech_enhancement
