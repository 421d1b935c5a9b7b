/*
 * Checks random_f32, random_uuid_v4 and MCG31 against exact outputs for scripted bytes fed in
 * through ScriptedSource, then checks ranges, shapes and uniqueness on draws from the system
 * source.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "random/congruent_generators.hpp"
#include "random/random.hpp"

namespace weft_common::random {
namespace {

// Hands out the given bytes in order.
class ScriptedSource final : public RandomSource {
 public:
  explicit ScriptedSource(std::vector<std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  bool try_fill(std::span<std::uint8_t> out) override {
    take(out);
    return true;
  }

 private:
  // Kept separate because ASSERT_* only compiles in void functions; running out of bytes fails the
  // test and leaves the rest of out unfilled.
  void take(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      ASSERT_FALSE(bytes_.empty());
      b = bytes_.front();
      bytes_.pop_front();
    }
  }

  std::deque<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> native_u32(std::uint32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

TEST(RandomF32, MapsTheFullRangeOntoZeroToOneInclusive) {
  struct Case {
    std::uint32_t u;
    float f;
  } cases[] = {{0, 0.0f}, {0x80000000u, 0.5f}, {4294967295u, 1.0f}, {4294967168u, 1.0f},
               {4294967167u, std::nextafter(1.0f, 0.0f)}, {1, 0x1p-32f}};
  for (const auto& c : cases) {
    ScriptedSource source(native_u32(c.u));
    EXPECT_EQ(random_f32(source), c.f) << c.u;
  }
  for (int i = 0; i < 1000; ++i) {
    const float f = random_f32();
    ASSERT_GE(f, 0.0f);
    ASSERT_LE(f, 1.0f);
  }
}

TEST(RandomUuid, MasksAndLittleEndianGroups) {
  std::vector<std::uint8_t> counting(16);
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
  ScriptedSource a(counting);
  EXPECT_EQ(random_uuid_v4(a), "03020100-0504-0740-0980-0B0A-0F0E0D0C");
  ScriptedSource b(std::vector<std::uint8_t>(16, 0xFF));
  EXPECT_EQ(random_uuid_v4(b), "FFFFFFFF-FFFF-FFF0-FFC0-FFFF-FFFFFFFF");

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = random_uuid_v4();
    ASSERT_EQ(id.size(), 37u);
    // id[16..17] is b[6] printed low: its high nibble can only be 4 to 7 or C to F, and its low
    // nibble is always 0.
    ASSERT_NE(std::string("4567CDEF").find(id[16]), std::string::npos) << id;
    ASSERT_EQ(id[17], '0') << id;
    // id[21..22] is b[8], which the masks leave as 0x80 or 0xC0.
    ASSERT_TRUE(id.substr(21, 2) == "80" || id.substr(21, 2) == "C0") << id;
    ASSERT_EQ(id[8], '-');
    ASSERT_EQ(id[28], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(MCG31, SequenceAndSeeding) {
  congruent_generators::MCG31 g(1, 0);
  // From state 0 with increment 1: 0*M+1 = 1, then 1*M+1 = 20501398.
  EXPECT_EQ(g.next(), 1u);
  EXPECT_EQ(g.next(), 20501398u);
  EXPECT_EQ(g.next(), 1799866447u);

  // increment = upper half of the first u64 | 1; state = second u64 >> 33.
  std::vector<std::uint8_t> seed(16);
  const std::uint64_t s1 = 0x12345678'9ABCDEF0ull, s2 = 0xFFFFFFFF'FFFFFFFFull;
  std::memcpy(seed.data(), &s1, 8);
  std::memcpy(seed.data() + 8, &s2, 8);
  ScriptedSource source(seed);
  congruent_generators::MCG31 seeded(source);
  // The upper half 0x12345678 of the first u64 gets bit 0 set; the all-ones second u64 shifted by
  // 33 gives 0x7FFFFFFF.
  EXPECT_EQ(seeded.increment(), 0x12345679u);
  EXPECT_EQ(seeded.state(), 0x7FFFFFFFu);
  EXPECT_EQ(seeded.next(), (0x7FFFFFFFu * 20501397u + 0x12345679u) & 0x7FFFFFFFu);

  congruent_generators::MCG31 system;
  EXPECT_EQ(system.increment() & 1u, 1u);
  EXPECT_LT(system.next(), 1u << 31);
}

}  // namespace
}  // namespace weft_common::random
