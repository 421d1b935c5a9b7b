// IniConfig: the parsed form of a model's config.ini: sections of key/value
// strings, in the order they appear.
//
// The text format: "[section]" lines open a section; "key = value" (or
// "key: value") lines add a key to the current one, keys and values trimmed
// of spaces and tabs; blank lines and lines starting with ';' or '#' are
// ignored. Keys before the first section header belong to the section "".
// A repeated section continues the earlier one; a repeated key replaces the
// earlier value. Keys and section names are case-sensitive. The text must be
// UTF-8. Errors name the line: "line 3: expected `key = value`".
//
// Plain value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech_enhancement/error.hpp"

namespace speech_enhancement {

class IniConfig {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  static Result<IniConfig> parse(std::string_view text);

  bool empty() const { return sections_.empty(); }
  bool has_section(std::string_view section) const;
  // The value of a key, or nothing when the section or the key is absent.
  std::optional<std::string_view> get(std::string_view section, std::string_view key) const;
  // The keys of a section in order (empty when it is absent).
  const Entries& entries(std::string_view section) const;
  // Section names in order of first appearance.
  std::vector<std::string_view> section_names() const;

 private:
  struct Section {
    std::string name;
    Entries entries;
  };
  const Section* find(std::string_view section) const;

  std::vector<Section> sections_;
};

}  // namespace speech_enhancement
