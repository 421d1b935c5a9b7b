// SpeechModelArchive: the parsed form of a speech model archive, a gzip
// compressed tar holding the three networks of the speech enhancer (enc,
// erb_dec, df_dec) and its config.ini. Members are taken by the last
// components of their paths: "enc.opl" and "model/enc.opl" are the encoder,
// "xenc.opl" is not (it is logged and skipped). "*.onnx" members fill the same
// networks but leave `precompiled` false, which the enhancer refuses.
//
// One archive is stored in the program ("DeepFilterNet3_opl.tar.gz", made by
// tools/convert_model.py from the ONNX export of the model); `default_archive()`
// reads it
// from the program's read-only data, no file is opened.
//
// Errors carry a context and the cause:
//   "Could not extract models from tar file."  gzip or tar stream unreadable
//   "Could not open model tar entry."          a member's header or data is bad
//   "Could not load config from tar file."     config.ini is no valid INI text
//   "Could not load model config"              (default_archive() only) the stored archive
//                                              failed, an internal fault
// Log records use the target "speech_enhancement::runner".
//
// Plain value type; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "speech_enhancement/error.hpp"
#include "speech_enhancement/ini.hpp"

namespace speech_enhancement {

inline constexpr std::string_view kLogTarget = "speech_enhancement::runner";
inline constexpr std::string_view kStoredArchiveName = "DeepFilterNet3_opl.tar.gz";

struct SpeechModelArchive {
  IniConfig config;                 // config.ini; empty without one
  std::vector<std::uint8_t> enc;    // encoder network image
  std::vector<std::uint8_t> erb_dec;  // ERB decoder network image
  std::vector<std::uint8_t> df_dec;   // DF decoder network image
  bool precompiled = false;         // the encoder member was "enc.opl"

  // Parses an archive held in memory.
  static Result<SpeechModelArchive> from_bytes(std::span<const std::uint8_t> bytes);
  // Parses the stored archive (logs "Loading model DeepFilterNet3_opl.tar.gz").
  static Result<SpeechModelArchive> default_archive();
  // The stored archive's bytes, in the program's read-only data.
  static std::span<const std::uint8_t> stored_bytes();
};

}  // namespace speech_enhancement
