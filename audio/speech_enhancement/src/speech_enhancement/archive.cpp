/*
 * Turns a gzip compressed tar of speech model files into a SpeechModelArchive. from_bytes
 * decompresses the stream and walks the tar members in order. It sends each member, by the last
 * component of its path, to a network buffer, to the INI config or to a log record.
 * default_archive runs the same parse over the bytes stored in the program, which stored_bytes
 * spans between two assembler symbols. A gzip, tar or INI failure stops the parse, and the error
 * is returned with a context line added.
 */
#include "speech_enhancement/archive.hpp"

#include <cstdio>
#include <string>

#include "json/reader.hpp"
#include "log.hpp"
#include "speech_enhancement/gzip.hpp"
#include "speech_enhancement/tar.hpp"

// The stored archive, placed in the program's read-only data by the assembler
// (stored_archive.cpp).
extern "C" {
// stored_bytes takes the archive's size as the distance from begin to end.
extern const std::uint8_t speech_model_archive_begin[] __attribute__((visibility("hidden")));
extern const std::uint8_t speech_model_archive_end[] __attribute__((visibility("hidden")));
}

namespace speech_enhancement {
namespace {

namespace log = weft_common::log;

// The last component of a member path: "model/enc.opl/" and "./enc.opl" end
// in "enc.opl"; "." and empty components do not count.
std::string_view last_component(std::string_view path) {
  // Trailing empty and "." components are dropped one at a time. "model/enc.opl/" first gives an
  // empty tail, is cut to "model/enc.opl", then gives "enc.opl". "./." runs out and returns empty.
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!last.empty() && last != ".") return last;
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}

// A path as a quoted, escaped string for the log; bytes that are not UTF-8
// show as \xNN.
std::string quoted(std::string_view path) {
  std::string out = "\"";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    char hex[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\u{%x}", c);
      out += hex;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Copy a whole UTF-8 sequence when it is one.
      std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      // The lead byte gives the sequence length. A stray continuation byte (n of 1), or a sequence
      // that runs past the end or fails is_utf8, falls back to the \xNN form.
      if (n > 1 && i + n <= path.size() && weft_common::json::is_utf8(path.substr(i, n))) {
        out += path.substr(i, n);
        // Skips the rest of the sequence; the loop's own increment steps past its last byte.
        i += n - 1;
      } else {
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      }
    }
  }
  return out + "\"";
}

void append(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> data) {
  to.insert(to.end(), data.begin(), data.end());
}

}  // namespace

Result<SpeechModelArchive> SpeechModelArchive::from_bytes(std::span<const std::uint8_t> bytes) {
  auto tar = gunzip(bytes);
  if (!tar) return fail(tar.error().context("Could not extract models from tar file."));

  SpeechModelArchive archive;
  TarReader reader(*tar);
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(next.error().context("Could not open model tar entry."));
    // An empty result from next() marks the end of the archive.
    if (!*next) break;
    const TarMember& member = **next;
    const std::string_view name = last_component(member.path);
    if (name == "enc.onnx" || name == "enc.opl") {
      // Repeated members for one network are appended to each other, not replaced. A single
      // enc.opl sets precompiled even when an enc.onnx is also present.
      append(archive.enc, member.data);
      if (name == "enc.opl") archive.precompiled = true;
    } else if (name == "erb_dec.onnx" || name == "erb_dec.opl") {
      append(archive.erb_dec, member.data);
    } else if (name == "df_dec.onnx" || name == "df_dec.opl") {
      append(archive.df_dec, member.data);
    } else if (name == "config.ini") {
      const std::string_view text(reinterpret_cast<const char*>(member.data.data()),
                                  member.data.size());
      auto config = IniConfig::parse(text);
      if (!config) return fail(config.error().context("Could not load config from tar file."));
      // A later config.ini replaces an earlier one.
      archive.config = std::move(*config);
    } else if (name == "version.txt") {
      std::string_view text(reinterpret_cast<const char*>(member.data.data()),
                            member.data.size());
      // Only logged: a version that is not text does not stop the load.
      if (weft_common::json::is_utf8(text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        // Trailing CR and LF bytes were trimmed, so the id is logged without its line ending.
        log::write(kLogTarget, log::Level::Info, "Loading model with id: ", text);
      } else {
        log::write(kLogTarget, log::Level::Warn,
                   "Model version.txt is not UTF-8 text; not shown: ", quoted(member.path));
      }
    } else {
      log::write(kLogTarget, log::Level::Warn, "Found non-matching item in model tar file: ",
                 quoted(member.path));
    }
  }
  // A network with no member stays empty; this function does not check for that.
  return archive;
}

Result<SpeechModelArchive> SpeechModelArchive::default_archive() {
  log::write(kLogTarget, log::Level::Debug, "Loading model ", kStoredArchiveName);
  auto archive = from_bytes(stored_bytes());
  if (!archive) return fail(archive.error().context("Could not load model config"));
  return archive;
}

std::span<const std::uint8_t> SpeechModelArchive::stored_bytes() {
  // The span runs from the first stored byte up to, but not including, the end symbol.
  return {speech_model_archive_begin,
          static_cast<std::size_t>(speech_model_archive_end - speech_model_archive_begin)};
}

}  // namespace speech_enhancement
