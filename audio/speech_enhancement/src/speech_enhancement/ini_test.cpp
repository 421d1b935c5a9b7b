/*
 * Tests IniConfig parsing and lookup on one text that mixes the format's features, then checks the
 * error text for each kind of bad input.
 */
#include <gtest/gtest.h>

#include "speech_enhancement/ini.hpp"

namespace speech_enhancement {
namespace {

TEST(IniConfig, ReadsSectionsAndKeys) {
  auto config = IniConfig::parse(
      "top = 1\r\n"
      "[df]\n"
      "sr = 48000\n"
      "  device =   \n"
      "; comment\n"
      "# comment\n"
      "\n"
      "[ train ]\n"
      "model: deepfilternet3\n"
      "batch_size_scheduling = 0/16,2/24\n"
      "[df]\n"
      "sr = 16000\n"
      "[empty]\n");
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->get("", "top"), "1");
  EXPECT_EQ(config->get("df", "sr"), "16000");  // a repeated key replaces the value
  // A key with nothing after `=` holds an empty string rather than being absent.
  EXPECT_EQ(config->get("df", "device"), "");
  EXPECT_EQ(config->get("train", "model"), "deepfilternet3");
  EXPECT_EQ(config->get("train", "batch_size_scheduling"), "0/16,2/24");
  EXPECT_EQ(config->get("train", "seed"), std::nullopt);
  // Section names are compared exactly, so case matters.
  EXPECT_EQ(config->get("DF", "sr"), std::nullopt);
  EXPECT_TRUE(config->has_section("empty"));
  EXPECT_FALSE(config->has_section("opl"));
  // "" comes first because top = 1 precedes every header; the repeated [df] adds no second name,
  // and [empty] exists with no keys.
  EXPECT_EQ(config->section_names(), (std::vector<std::string_view>{"", "df", "train", "empty"}));
  // The second [df] replaced sr instead of adding a third entry.
  EXPECT_EQ(config->entries("df").size(), 2u);
}

TEST(IniConfig, NamesTheBadLine) {
  // The UTF-8 check runs before any line is read, so its message has no line prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"[df]\nsr 48000\n", "line 2: expected `key = value`"},
      {"[df\n", "line 1: expected `]` at the end of the section header"},
      {"[df]\n = 3\n", "line 2: the key is empty"},
      {"a = \xff\n", "the text is not UTF-8"},
  };
  for (const auto& [text, error] : cases) {
    auto config = IniConfig::parse(text);
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_EQ(config.error().text(), error);
  }
  // Empty text parses successfully to a config with no sections.
  EXPECT_TRUE(IniConfig::parse("")->empty());
}

}  // namespace
}  // namespace speech_enhancement
