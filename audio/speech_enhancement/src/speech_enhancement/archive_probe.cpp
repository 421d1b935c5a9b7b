// Test probe: parses a speech model archive and prints one JSON line.
//
//   speech_archive_probe          parses the archive given on stdin
//   speech_archive_probe --stored parses the archive stored in the program
//
// The line holds "ok", then either "error" (the whole text) and "chain", or
// "precompiled", "config" ([[section, [[key, value], ...]], ...]) and for each
// network its size and, when given on stdin, its bytes in hex; and "logs":
// every log record as [level, target, message].
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "speech_enhancement/archive.hpp"

namespace se = speech_enhancement;
namespace wlog = weft_common::log;

int main(int argc, char** argv) {
  const bool stored = argc > 1 && std::string(argv[1]) == "--stored";
  auto logs = nlohmann::json::array();
  std::mutex logs_mutex;
  wlog::set_sink([&](const wlog::Record& record) {
    std::lock_guard lock(logs_mutex);
    logs.push_back({wlog::level_name(record.level), record.target, record.message});
  });

  std::vector<std::uint8_t> bytes;
  if (!stored) {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  auto archive = stored ? se::SpeechModelArchive::default_archive()
                        : se::SpeechModelArchive::from_bytes(bytes);
  nlohmann::json out{{"ok", archive.has_value()}};
  if (!archive) {
    out["error"] = archive.error().text();
    out["chain"] = archive.error().chain();
  } else {
    out["precompiled"] = archive->precompiled;
    auto config = nlohmann::json::array();
    for (auto section : archive->config.section_names()) {
      config.push_back({section, archive->config.entries(section)});
    }
    out["config"] = config;
    auto network = [&](const char* name, const std::vector<std::uint8_t>& image) {
      out[std::string(name) + "_size"] = image.size();
      if (stored) return;
      std::string hex;
      for (auto b : image) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
      }
      out[name] = hex;
    };
    network("enc", archive->enc);
    network("erb_dec", archive->erb_dec);
    network("df_dec", archive->df_dec);
  }
  wlog::set_sink({});
  out["logs"] = logs;
  std::cout << out << "\n";
  return 0;
}
