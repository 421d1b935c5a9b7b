#include "speech_enhancement/ini.hpp"

namespace speech_enhancement {

Result<IniConfig> IniConfig::parse(std::string_view) { return IniConfig{}; }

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

std::vector<std::string_view> IniConfig::section_names() const {
  std::vector<std::string_view> names;
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

}  // namespace speech_enhancement
