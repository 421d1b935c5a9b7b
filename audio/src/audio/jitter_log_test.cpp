/*
 * These tests drive the logger through a JitterBuffer with a fixed clock and check the files it
 * writes. Each test works in its own temporary directory, and every line is parsed as
 * order-preserving JSON so that key order can be compared. They cover the layout of a line, a
 * directory that is created only after the first step, two loggers opening in the same second, and
 * switching logging on through the environment variable.
 */
#include "audio/jitter_log.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "audio/jitter_buffer.hpp"

namespace vesk::audio::jitter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct JitterLogTest : ::testing::Test {
  fs::path dir;
  // A fixed time: the file name must carry the second 1765600000, and the timestamp must read
  // 1765600000.25.
  system_clock::time_point now = system_clock::time_point(seconds(1765600000) + milliseconds(250));

  void SetUp() override {
    // The process id and test name keep the directories of concurrent runs and of separate tests
    // apart.
    dir = fs::temp_directory_path() /
          ("vesk_jitter_log_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<JitterLogger> logger(fs::path where) {
    // The clock captures this, so a test can advance now between pops.
    return std::make_unique<JitterLogger>(std::move(where), [this] { return now; });
  }
  // Each line must parse on its own as one JSON object; ordered_json keeps the written key order
  // for keys() to check.
  static std::vector<nlohmann::ordered_json> lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<nlohmann::ordered_json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }
};

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST_F(JitterLogTest, WritesOneJsonLinePerStepWithKeysInOrder) {
  JitterBuffer jb(logger(dir));
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  jb.push({0, 7, 900000, abc, true, milliseconds(100)});
  jb.push({0, 8, 900001, abc, false, milliseconds(100)});  // off grid: logged all the same
  jb.pop();
  now += milliseconds(20);
  jb.pop();

  const fs::path file = dir / "jitter_0_1765600000.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(jb.log()->path(), file);
  auto got = lines(file);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(keys(got[0]), (std::vector<std::string>{"time", "timestamp", "pushes"}));
  // The first step reports a time point 1800 ticks before the first pushed frame's.
  EXPECT_EQ(got[0]["time"], 900000 - 1800);
  EXPECT_DOUBLE_EQ(got[0]["timestamp"].get<double>(), 1765600000.25);
  ASSERT_EQ(got[0]["pushes"].size(), 2u);
  const auto& entry = got[0]["pushes"][0];
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"ssrc_id", "sequence_number", "time_point", "payload",
                                                   "is_end_of_spurt", "full_rtt_hint", "qos"}));
  EXPECT_EQ(entry["payload"], "YWJj");
  EXPECT_EQ(entry["is_end_of_spurt"], true);
  EXPECT_EQ(entry["full_rtt_hint"], nlohmann::ordered_json::parse(R"({"secs":0,"nanos":100000000})"));
  EXPECT_TRUE(entry["qos"].is_null());
  EXPECT_EQ(got[0]["pushes"][1]["time_point"], 900001);
  // A step without pushes writes an empty array.
  EXPECT_EQ(got[1]["pushes"], nlohmann::ordered_json::array());
  // One step later, the time point has moved on by 1800 ticks and equals the first frame's.
  EXPECT_EQ(got[1]["time"], 900000);
}

TEST_F(JitterLogTest, MissingDirectoryStartsLoggingOnceItExists) {
  const fs::path later = dir / "later";
  JitterBuffer jb(logger(later));
  const std::uint8_t p[] = {1};
  jb.push({0, 1, 3600, p, false, milliseconds(100)});
  // The directory is missing, so the open fails and no file appears, yet the buffer still returns
  // its step.
  EXPECT_EQ(jb.pop().kind, JitterPop::Kind::Silence);
  EXPECT_FALSE(fs::exists(later));
  fs::create_directories(later);
  // Once the directory exists, the next pop opens the file. The buffer's output does not depend on
  // whether logging succeeded.
  EXPECT_EQ(jb.pop().kind, JitterPop::Kind::Packet);
  auto got = lines(later / "jitter_0_1765600000.json");
  ASSERT_EQ(got.size(), 1u);
  // The pushes of the step that could not be written are gone with it.
  EXPECT_EQ(got[0]["pushes"], nlohmann::ordered_json::array());
}

// Two decoders whose first steps fall in the same second must not share (and
// truncate) one file.
TEST_F(JitterLogTest, SameSecondOpensGetTheirOwnFiles) {
  // Both loggers share the same fixed clock and stream id 0; a opens first, so b finds the plain
  // name taken and gets the _1 suffix.
  JitterBuffer a(logger(dir)), b(logger(dir));
  a.pop();
  a.pop();
  b.pop();
  EXPECT_EQ(a.log()->path(), dir / "jitter_0_1765600000.json");
  EXPECT_EQ(b.log()->path(), dir / "jitter_0_1765600000_1.json");
  EXPECT_EQ(lines(a.log()->path()).size(), 2u);
  EXPECT_EQ(lines(b.log()->path()).size(), 1u);
}

TEST_F(JitterLogTest, EnvironmentSwitchesItOn) {
  auto clock = [] { return system_clock::now(); };
  ::unsetenv(JitterLogger::kEnvironmentVariable);
  EXPECT_EQ(JitterLogger::from_environment(clock), nullptr);
  ::setenv(JitterLogger::kEnvironmentVariable, dir.c_str(), 1);
  EXPECT_NE(JitterLogger::from_environment(clock), nullptr);
  ::setenv(JitterLogger::kEnvironmentVariable, "/tmp/\xff\xfe", 1);
  EXPECT_EQ(JitterLogger::from_environment(clock), nullptr);
  ::unsetenv(JitterLogger::kEnvironmentVariable);
}

}  // namespace
}  // namespace vesk::audio::jitter
