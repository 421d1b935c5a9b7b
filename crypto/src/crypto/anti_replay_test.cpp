/*
 * Drives AntiReplay through scripted counter sequences, each a window size and a list of counters
 * with expected verdicts. The steps run in order on one window, because each verdict depends on
 * every earlier call. A separate test reads base() after the top 32-bit counter is accepted.
 */
#include "crypto/anti_replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::crypto::anti_replay {
namespace {

struct Step {
  std::uint32_t counter;
  bool refused;
};

struct Sequence {
  std::string name;
  std::size_t slots;
  std::vector<Step> steps;
};

constexpr std::uint32_t kTop = 0xFFFFFFFF;

class ReplaySequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(ReplaySequence, AcceptsAndRefusesInOrder) {
  AntiReplay window(GetParam().slots);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const auto& step = GetParam().steps[i];
    // The step index and counter pinpoint the first wrong verdict within a sequence.
    EXPECT_EQ(window.is_replay(step.counter), step.refused) << "step " << i << ", counter " << step.counter;
  }
}

// In within_window_out_of_order, 5 then 1 are accepted and the base moves to 2. Counter 36 is 34
// ahead of that base, so the window slides three times and lands on base 5. Slot 5 is already set,
// so the base moves on to 6, which leaves 4 and 3 below it while 6 is still new.
INSTANTIATE_TEST_SUITE_P(
    Windows, ReplaySequence,
    ::testing::Values(
        Sequence{"reordered_then_repeated", 32, {{1, false}, {3, false}, {2, false}, {1, true}, {2, true}, {3, true}}},
        Sequence{"zero_always_refused", 32, {{0, true}, {1, false}, {0, true}}},
        Sequence{"zero_refused_without_slots", 0, {{0, true}, {1, false}, {0, true}}},
        // With base 2, counter 34 lies 32 ahead: the window slides by one and 2 falls out.
        Sequence{"slide_by_one", 32, {{1, false}, {34, false}, {2, true}, {3, false}, {33, false}, {34, true}}},
        // 64 ahead of base 2: a restart at base 67; everything lower is refused.
        Sequence{"restart", 32, {{1, false}, {66, false}, {65, true}, {3, true}, {67, false}, {98, false}}},
        Sequence{"within_window_out_of_order", 32, {{5, false}, {1, false}, {36, false}, {4, true}, {3, true}, {6, false}}},
        Sequence{"strictly_increasing_without_slots", 0,
                 {{1, false}, {1, true}, {5, false}, {3, true}, {5, true}, {6, false}}},
        // The top counter must not wrap the window back to accepting everything.
        Sequence{"top_counter_without_slots", 0, {{kTop, false}, {kTop, true}, {1, true}, {kTop - 1, true}}},
        Sequence{"top_counter_with_slots", 32,
                 {{kTop - 1, false}, {kTop, false}, {kTop, true}, {kTop - 1, true}, {1, true}}},
        Sequence{"top_counter_after_slide", 32, {{kTop - 40, false}, {kTop, false}, {kTop - 20, false}, {kTop, true}}}),
    [](const auto& info) { return info.param.name; });

// With no slots, accepting 2^32 - 1 moves the base to 2^32, past every 32-bit counter, so every
// later counter is refused.
TEST(AntiReplay, BaseIsSixtyFourBitSoTheTopCounterDoesNotWrap) {
  AntiReplay window(0);
  ASSERT_FALSE(window.is_replay(kTop));
  EXPECT_EQ(window.base(), std::uint64_t{1} << 32);
}

}  // namespace
}  // namespace vesk::crypto::anti_replay
