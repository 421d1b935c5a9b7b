// Test support: the stored model archive with an edit to its config.ini, for
// tests of how archives are refused. Header-only, test-only.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "speech_enhancement/archive.hpp"

namespace speech_enhancement::testing {

// The stored archive; throws when it does not parse.
inline SpeechModelArchive stored_archive() {
  auto archive = SpeechModelArchive::default_archive();
  if (!archive) throw std::runtime_error(archive.error().text());
  return std::move(*archive);
}

// config.ini back as text.
inline std::string ini_text(const IniConfig& config) {
  std::string text;
  for (std::string_view section : config.section_names()) {
    text.append("[").append(section).append("]\n");
    for (const auto& [key, value] : config.entries(section)) text += key + " = " + value + "\n";
  }
  return text;
}

// Replaces the first `from` in text by `to`; throws when there is none.
inline void replace(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("config.ini has no '" + std::string(from) + "'");
  text.replace(at, from.size(), to);
}

// The stored archive with `edit` applied to its config.ini text.
inline SpeechModelArchive edited_archive(const std::function<void(std::string&)>& edit) {
  SpeechModelArchive archive = stored_archive();
  std::string text = ini_text(archive.config);
  edit(text);
  auto config = IniConfig::parse(text);
  if (!config) throw std::runtime_error(config.error().text());
  archive.config = std::move(*config);
  return archive;
}

}  // namespace speech_enhancement::testing
