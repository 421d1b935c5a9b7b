// The command line of a benchmark program, read as the project's scripts
// read theirs: --help (or -h) prints the usage on stdout and exits 0; an
// argument the program does not take, or a value it cannot use, is refused
// in one line on stderr with exit status 2, before any work starts. Input
// it names that cannot be measured fails it in one line with status 1.
#pragma once

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo_bench {

// The whole of a file, or strerror's text for why it could not be read.
struct FileBytes {
  std::vector<char> bytes;
  std::string error;
};

// Reads with stdio rather than a stream: a directory opens like a file and
// fails only when read, which a stream would report by throwing.
inline FileBytes read_file(const std::string& path) {
  FileBytes file;
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return {{}, std::strerror(errno)};
  char chunk[1 << 16];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, stream)) {
    file.bytes.insert(file.bytes.end(), chunk, chunk + n);
  }
  if (std::ferror(stream)) file.error = std::strerror(errno);
  std::fclose(stream);
  return file;
}

class CommandLine {
 public:
  // `usage` is what --help prints: "usage: NAME ..." on its first line, then
  // what the program does. NAME begins every refusal.
  CommandLine(int argc, char** argv, std::string_view usage) : args_(argv + 1, argv + argc) {
    for (const auto& arg : args_) {
      if (arg == "--help" || arg == "-h") {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::exit(0);
      }
    }
    const std::string_view synopsis = usage.substr(0, usage.find('\n')).substr(std::string_view("usage: ").size());
    name_ = synopsis.substr(0, synopsis.find(' '));
    takes_none_ = synopsis == name_;
  }

  bool more() const { return next_ < args_.size(); }

  // The next argument, whatever it is.
  std::string next() { return args_[next_++]; }

  // The next argument as the value `what` names: an option's ("--rooms",
  // just taken) or an operand ("INPUT.f32"). Refused when there is none or
  // an option stands in its place.
  std::string value(std::string_view what) {
    const bool of_option = what.starts_with('-');
    if (more() && !is_option(args_[next_])) return next();
    if (more() && !of_option) unknown(next());
    refuse(std::string(what) + (of_option ? " needs a value" : " is missing"));
  }

  // The next argument for `what` as a whole number above 0, or as a finite
  // number above 0.
  int whole(std::string_view what) {
    const std::string text = value(what);
    int n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n <= 0) {
      refuse(std::string(what) + " must be a whole number above 0, not '" + text + "'");
    }
    return n;
  }
  double positive(std::string_view what) {
    const std::string text = value(what);
    const auto n = number(text);
    if (!n || *n <= 0) refuse(std::string(what) + " must be a number above 0, not '" + text + "'");
    return *n;
  }

  // Refuses `arg`, an argument the program does not take.
  [[noreturn]] void unknown(const std::string& arg) const {
    say("unknown argument '" + arg + "' (" + (takes_none_ ? "it takes none; " : "") + "--help shows the usage)");
  }
  // Refuses what is left: the program takes nothing more.
  void end() {
    if (more()) unknown(next());
  }

  [[noreturn]] void refuse(const std::string& why) const { say(why + " (--help shows the usage)"); }
  // Ends the program with status 1: what it was given cannot be measured.
  [[noreturn]] void fail(const std::string& why) const { say(why, 1); }

  // The raw f32 samples in the file at `path`, of which there must be at
  // least one `unit` of `size`: fewer would leave nothing to time.
  std::vector<float> samples(const std::string& path, std::size_t size, std::string_view unit) const {
    const auto file = read_file(path);
    if (!file.error.empty()) fail("cannot read '" + path + "': " + file.error);
    std::vector<float> samples(file.bytes.size() / sizeof(float));
    std::copy_n(file.bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    if (samples.size() < size) {
      fail("'" + path + "' holds " + std::to_string(samples.size()) + " samples, fewer than one " +
           std::string(unit) + " (" + std::to_string(size) + ")");
    }
    return samples;
  }

 private:
  [[noreturn]] void say(const std::string& line, int status = 2) const {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), line.c_str());
    std::exit(status);
  }

  // A finite number in the whole of `text`, if it is one.
  static std::optional<double> number(const std::string& text) {
    double n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(n)) return std::nullopt;
    return n;
  }
  // "-5" is a value; "-x" and "--x" are options.
  static bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-' && !number(arg); }

  std::vector<std::string> args_;
  std::size_t next_ = 0;
  std::string name_;
  bool takes_none_ = false;
};

}  // namespace ravo_bench
