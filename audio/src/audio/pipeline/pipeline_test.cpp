/*
 * Tests Pipeline, an ordered list of effects addressed both by position and by EffectId, using a
 * recording Probe in place of real effects. Every Probe call appends to a shared log, so tests can
 * check which effects ran and whether each saw a block or an empty slot. The fixture appends
 * probes at the end and reads the order back through get_id. The tests cover insert and move
 * indexing, error texts, the passing of held-back blocks, and how an exception inside an effect or
 * an update callable makes every later call fail with LockPoisoned. Two further tests cover
 * EffectId generation, one of them from a forked child.
 */
#include "audio/pipeline/pipeline.hpp"

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/fork_child.hpp"

namespace vesk::audio::pipeline {
namespace {

using block::Block;

// Records what it saw; optionally holds every block back, pretends to be
// another kind, or throws.
class Probe : public effect::Effect {
 public:
  // Pass leaves the block in the slot, Hold empties it, and Throw raises after logging, so the log
  // still shows that the failing effect was reached.
  enum class Mode { Pass, Hold, Throw };
  Probe(std::string name, std::vector<std::string>* log, Mode mode = Mode::Pass, EffectType type = EffectType::Custom)
      : name_(std::move(name)), log_(log), mode_(mode), type_(type) {}

  EffectType type() const noexcept override { return type_; }
  void process(std::optional<Block>& slot) override {
    // Apm/Vi-like probes skip an empty slot; Custom ones see every step.
    if (!slot && type_ != EffectType::Custom) return;
    log_->push_back(name_ + (slot ? ":block" : ":empty"));
    if (mode_ == Mode::Throw) throw std::runtime_error("effect failed");
    if (mode_ == Mode::Hold) slot.reset();
    // Each effect that lets the block through adds 1 to its first sample, so that sample counts
    // the effects that passed it.
    if (slot) slot->samples[0] += 1.0f;
  }
  nlohmann::json dump() const override { return {{"type", name_}}; }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  Mode mode_;
  EffectType type_;
};

struct PipelineTest : ::testing::Test {
  std::vector<std::string> log;
  Pipeline pipeline;

  // Index len() is the past-the-end position, the highest that insert accepts, so this appends.
  EffectId add(std::string name, Probe::Mode mode = Probe::Mode::Pass, EffectType type = EffectType::Custom) {
    auto id = pipeline.insert(pipeline.len(), std::make_unique<Probe>(std::move(name), &log, mode, type));
    EXPECT_TRUE(id.has_value());
    return *id;
  }
  // Each index below len() must resolve to an id; the vector lists them in pipeline order.
  std::vector<EffectId> order() {
    std::vector<EffectId> ids;
    for (std::size_t i = 0; i < pipeline.len(); ++i) ids.push_back(*pipeline.get_id(i));
    return ids;
  }
};

TEST_F(PipelineTest, InsertAppendsAtLengthAndRefusesBeyond) {
  EffectId a = add("a");
  EffectId b = add("b");
  EXPECT_NE(a.value, 0u);
  EXPECT_NE(b.value, 0u);
  EXPECT_NE(a, b);
  // With two effects, 2 is the highest index insert accepts, so 3 fails and the message reports 2
  // as max.
  auto bad = pipeline.insert(3, std::make_unique<Probe>("c", &log));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "index 3 out of bounds for index (max: 2)");
  EXPECT_EQ(pipeline.len(), 2u);
  auto front = pipeline.insert(0, std::make_unique<Probe>("c", &log));
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(order(), (std::vector<EffectId>{*front, a, b}));
}

TEST_F(PipelineTest, MoveCountsPositionsBeforeRemoval) {
  EffectId a = add("a"), b = add("b"), c = add("c");
  struct Case {
    std::size_t new_index;
    std::vector<EffectId> expect;
  };
  // new_index names a gap in the list before a is taken out. With a, b, c, gap 3 follows c, giving
  // b, c, a. Gaps 0 and 1 both touch a, so a stays first. Gap 2 lies between b and c, giving b, a,
  // c.
  for (const Case& t : {Case{3, {b, c, a}}, Case{1, {a, b, c}}, Case{0, {a, b, c}}, Case{2, {b, a, c}}}) {
    // Reset to a, b, c each time.
    ASSERT_TRUE(pipeline.move(a, 0).has_value());
    ASSERT_TRUE(pipeline.move(b, 1).has_value());
    ASSERT_TRUE(pipeline.move(c, 3).has_value());
    ASSERT_EQ(order(), (std::vector<EffectId>{a, b, c}));
    ASSERT_TRUE(pipeline.move(a, t.new_index).has_value());
    EXPECT_EQ(order(), t.expect) << "new_index " << t.new_index;
  }
  // Moving the last one to the front.
  ASSERT_TRUE(pipeline.move(c, 0).has_value());
  EXPECT_EQ(order()[0], c);
}

TEST_F(PipelineTest, ErrorsCarryIndexNameAndId) {
  EffectId a = add("a");
  add("b");
  add("c");
  // The bounds test comes before the id search.
  auto far = pipeline.move(EffectId{12345}, 4);
  ASSERT_FALSE(far.has_value());
  // A move may name index len(), 3 here, so 4 is the first index that is out of bounds.
  EXPECT_EQ(far.error().text(), "index 4 out of bounds for new_index (max: 3)");
  auto missing = pipeline.move(EffectId{12345}, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "effect with id 12345 not found");
  // get_id also reports the length, 3, as max in its bounds message.
  EXPECT_EQ(pipeline.get_id(3).error().text(), "index 3 out of bounds for index (max: 3)");
  EXPECT_EQ(pipeline.get_index(EffectId{12345}).error().text(), "effect with id 12345 not found");
  // Callers can match on kind instead of parsing the text.
  EXPECT_EQ(pipeline.remove(EffectId{12345}).error().kind, PipelineError::Kind::EffectNotFound);
  EXPECT_EQ(*pipeline.get_index(a), 0u);
  ASSERT_TRUE(pipeline.remove(a).has_value());
  EXPECT_EQ(pipeline.len(), 2u);
  EXPECT_FALSE(pipeline.get_index(a).has_value());
  EXPECT_EQ(PipelineError::audio_processing_failed("unknown apm error").text(), "unknown apm error");
}

TEST_F(PipelineTest, EmptyPipelinePassesSlotThrough) {
  std::optional<Block> slot = Block{};
  slot->samples[5] = 0.25f;
  // With no effects, process succeeds and leaves the slot as it was, whether full or empty.
  ASSERT_TRUE(pipeline.process(slot).has_value());
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->samples[5], 0.25f);
  std::optional<Block> empty;
  ASSERT_TRUE(pipeline.process(empty).has_value());
  EXPECT_FALSE(empty.has_value());
  EXPECT_EQ(pipeline.dump(), nlohmann::json::array());
}

TEST_F(PipelineTest, HeldBlockStillWalksLaterEffects) {
  add("hold", Probe::Mode::Hold, EffectType::Vad);
  add("apm", Probe::Mode::Pass, EffectType::Apm);
  // A Custom probe logs even an empty slot, so its entry proves the pipeline kept calling effects
  // after the block was held back.
  add("custom");
  std::optional<Block> slot = Block{};
  ASSERT_TRUE(pipeline.process(slot).has_value());
  EXPECT_FALSE(slot.has_value());
  // The Apm-like effect skipped the empty slot; the custom one was called with it.
  EXPECT_EQ(log, (std::vector<std::string>{"hold:block", "custom:empty"}));
}

TEST_F(PipelineTest, UpdateEffectReachesTheEffectById) {
  add("a");
  EffectId b = add("b", Probe::Mode::Pass, EffectType::Apm);
  // update_effect returns whatever the callable returns, here the effect's type.
  auto type = pipeline.update_effect(b, [](effect::Effect& e) { return e.type(); });
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(*type, EffectType::Apm);
  auto none = pipeline.update_effect(EffectId{7}, [](effect::Effect&) {});
  EXPECT_EQ(none.error().text(), "effect with id 7 not found");
  // dump lists each effect's own dump in pipeline order.
  EXPECT_EQ(pipeline.dump(), nlohmann::json::parse(R"([{"type":"a"},{"type":"b"}])"));
}

TEST_F(PipelineTest, ExceptionInEffectPoisonsForGood) {
  EffectId a = add("a");
  add("boom", Probe::Mode::Throw);
  std::optional<Block> slot = Block{};
  EXPECT_THROW((void)pipeline.process(slot), std::runtime_error);
  EXPECT_FALSE(slot.has_value());

  // Once poisoned, len() reports 0 and dump returns an empty array rather than an error. process
  // and every other call fail with LockPoisoned, and process still empties the slot it is given.
  EXPECT_EQ(pipeline.len(), 0u);
  EXPECT_EQ(pipeline.dump(), nlohmann::json::array());
  slot = Block{};
  auto r = pipeline.process(slot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "lock poisoned");
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(pipeline.insert(0, std::make_unique<Probe>("c", &log)).error().kind, PipelineError::Kind::LockPoisoned);
  EXPECT_EQ(pipeline.remove(a).error().kind, PipelineError::Kind::LockPoisoned);
  EXPECT_EQ(pipeline.move(a, 0).error().kind, PipelineError::Kind::LockPoisoned);
  EXPECT_EQ(pipeline.get_id(0).error().kind, PipelineError::Kind::LockPoisoned);
  EXPECT_EQ(pipeline.get_index(a).error().kind, PipelineError::Kind::LockPoisoned);
  EXPECT_EQ(pipeline.update_effect(a, [](effect::Effect&) {}).error().kind, PipelineError::Kind::LockPoisoned);
}

TEST_F(PipelineTest, ExceptionInUpdatePoisons) {
  EffectId a = add("a");
  // A throw from the update callable poisons the pipeline just as a throw from process does.
  EXPECT_THROW((void)pipeline.update_effect(a, [](effect::Effect&) { throw std::logic_error("x"); }),
               std::logic_error);
  EXPECT_EQ(pipeline.get_index(a).error().text(), "lock poisoned");
}

TEST(EffectId, DrawsAreNonZeroAndDistinct) {
  std::set<std::uint32_t> seen;
  // All 1000 draws must be pairwise distinct, so the set must end with 1000 entries.
  for (int i = 0; i < 1000; ++i) {
    auto id = EffectId::generate();
    EXPECT_GT(id.value, 0u);
    // Ids must lie in 1..2^31-1.
    EXPECT_LT(id.value, 1u << 31);
    seen.insert(id.value);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(effect::effect_type_name(EffectType::Vi), "Vi");
}

// Each draw takes the generator's lock for a moment. Forked while other
// threads draw, many times over, a child would sooner or later inherit that
// lock held by a thread it does not have, and its own next draw would wait
// for ever.
TEST(EffectId, AChildForkedWhileOtherThreadsDrawCanDraw) {
  using weft_common::test_support::ChildEnd;
  std::atomic<bool> stop{false};
  std::vector<std::thread> drawers;
  // Three threads draw ids without pause, so a fork often lands while one of them holds the
  // generator's lock.
  for (int i = 0; i < 3; ++i) {
    drawers.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) (void)EffectId::generate();
    });
  }
  std::vector<ChildEnd> ends;
  // Forks up to 200 children, each drawing one id and reporting whether it is non-zero. The loop
  // stops at the first child whose end is not Exited.
  for (int i = 0; i < 200 && (ends.empty() || ends.back() == ChildEnd::Exited); ++i) {
    ends.push_back(weft_common::test_support::run_in_child([] { return EffectId::generate().value != 0; }));
  }
  stop = true;
  for (auto& t : drawers) t.join();
  // Because the loop stops at the first failure, ends.back() is Exited only if every forked child
  // was; the message gives the number of children forked.
  EXPECT_EQ(ends.back(), ChildEnd::Exited) << "child " << ends.size() << " could not draw an effect id";
}

}  // namespace
}  // namespace vesk::audio::pipeline
