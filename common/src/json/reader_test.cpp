/*
 * Pins the JSON reader's behaviour through parse, describe_float and describe_string. It covers a
 * table of malformed inputs with their exact error texts, the nesting limit, and how objects,
 * numbers and escapes land in a parsed Value. Each parse call gets fresh Value and Error objects.
 * Errors are compared whole through Error::to_string, so the line and column rules are fixed here
 * as well.
 */
#include "json/reader.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace weft_common::json {
namespace {

struct SyntaxCase {
  std::string input;
  std::string error;
};

class Syntax : public testing::TestWithParam<SyntaxCase> {};

// The input is streamed on failure so that a case wrongly accepted names itself.
TEST_P(Syntax, FailsWithMessageAndPosition) {
  Value v;
  Error e;
  ASSERT_FALSE(parse(GetParam().input, &v, &e)) << GetParam().input;
  EXPECT_EQ(e.to_string(), GetParam().error);
}

// Columns count characters already read: an unexpected character is reported at its own 1-based
// column (the `]` of "[1,]" at 4), while running out of input reports how many were read ("" at 0,
// "[1, 2" at 5). The 128-bracket case fails on the 128th `[`, one past the depth that
// NestsExactly127Deep accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, Syntax,
    testing::Values(SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
                    SyntaxCase{"  ", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"[1, 2", "EOF while parsing a list at line 1 column 5"},
                    SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
                    SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    SyntaxCase{"{1: 2}", "key must be a string at line 1 column 2"},
                    SyntaxCase{"{\"a\": 1,}", "trailing comma at line 1 column 9"},
                    SyntaxCase{"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
                    SyntaxCase{"[1] x", "trailing characters at line 1 column 5"},
                    SyntaxCase{"\n  tru", "EOF while parsing a value at line 2 column 5"},
                    SyntaxCase{"nulx", "expected ident at line 1 column 4"},
                    SyntaxCase{"01", "invalid number at line 1 column 2"},
                    SyntaxCase{"-x", "invalid number at line 1 column 2"},
                    SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
                    SyntaxCase{"1e400", "number out of range at line 1 column 5"},
                    SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                    SyntaxCase{"\"ab", "EOF while parsing a string at line 1 column 3"},
                    SyntaxCase{"\"\\q\"", "invalid escape at line 1 column 3"},
                    SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
                    SyntaxCase{"x", "expected value at line 1 column 1"},
                    SyntaxCase{std::string(128, '[') + std::string(128, ']'),
                               "recursion limit exceeded at line 1 column 128"}));

TEST(Reader, NestsExactly127Deep) {
  Value v;
  Error e;
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']'), &v, &e)) << e.to_string();
  // Far deeper input fails at the limit instead of recursing on.
  std::string deep;
  // Each round opens an object and an array, 400000 levels in all, far past the limit.
  for (int i = 0; i < 200000; ++i) deep += "{\"a\":[";
  EXPECT_FALSE(parse(deep, &v, &e));
  EXPECT_EQ(e.message, "recursion limit exceeded");
}

// Objects are ordered key/value lists, so the repeated key "b" survives as a third entry rather
// than replacing the first.
TEST(Reader, KeepsRepeatedKeysInOrderAndNumberForms) {
  Value v;
  Error e;
  ASSERT_TRUE(parse(R"({"b": 1, "a": -2, "b": [0.5, -0, 18446744073709551615, 18446744073709551616,
                        -9223372036854775808, -9223372036854775809, 1e-400, "\ud83d\ude00"]})",
                    &v, &e))
      << e.to_string();
  ASSERT_EQ(v.object.size(), 3u);
  EXPECT_EQ(v.object[0].key, "b");
  EXPECT_EQ(v.object[1].key, "a");
  EXPECT_EQ(v.object[1].value.kind, Value::Kind::Signed);
  EXPECT_EQ(v.object[1].value.i, -2);
  const auto& a = v.object[2].value.array;
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0].kind, Value::Kind::Float);
  EXPECT_EQ(a[1].kind, Value::Kind::Float);  // -0 is no negative integer
  EXPECT_TRUE(std::signbit(a[1].f));
  // 2^64-1 still fits Unsigned while the next integer becomes Float, as does the first integer
  // below INT64_MIN.
  EXPECT_EQ(a[2].kind, Value::Kind::Unsigned);
  EXPECT_EQ(a[2].u, UINT64_MAX);
  EXPECT_EQ(a[3].kind, Value::Kind::Float);
  EXPECT_EQ(a[4].kind, Value::Kind::Signed);
  EXPECT_EQ(a[4].i, INT64_MIN);
  EXPECT_EQ(a[5].kind, Value::Kind::Float);
  // An exponent too small to represent reads as 0.0, unlike 1e400, which the Syntax table refuses.
  EXPECT_EQ(a[6].f, 0.0);
  // The escaped surrogate pair is joined into one four-byte UTF-8 sequence.
  EXPECT_EQ(a[7].string, "\xF0\x9F\x98\x80");
}

TEST(Reader, DescribesFloatsAndStrings) {
  EXPECT_EQ(describe_float(1.0), "floating point `1.0`");
  EXPECT_EQ(describe_float(-0.5), "floating point `-0.5`");
  // 1e15 against 1e16 fixes where plain notation with a trailing `.0` gives way to an exponent;
  // 0.0001 against 1.5e-7 does the same on the small side.
  EXPECT_EQ(describe_float(1e16), "floating point `1e16`");
  EXPECT_EQ(describe_float(1e15), "floating point `1000000000000000.0`");
  EXPECT_EQ(describe_float(0.0001), "floating point `0.0001`");
  EXPECT_EQ(describe_float(1.5e-7), "floating point `1.5e-7`");
  EXPECT_EQ(describe_string("a\"b\n"), "string \"a\\\"b\\n\"");
}

}  // namespace
}  // namespace weft_common::json
