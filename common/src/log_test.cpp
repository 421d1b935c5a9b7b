#include "log.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/fork_child.hpp"

namespace weft_common::log {
namespace {

using test_support::ChildEnd;
using test_support::run_in_child;

// Every record takes the sink's lock for a moment. Forked while other
// threads log, many times over, a child would sooner or later inherit that
// lock held by a thread it does not have, and its own next record would
// wait for ever.
TEST(Log, AChildForkedWhileOtherThreadsLogCanLog) {
  std::atomic<int> records{0};
  set_sink([&records](const Record&) { records.fetch_add(1, std::memory_order_relaxed); }, Level::Debug);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 3; ++i) {
    loggers.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) emit("weft_common::log::test", Level::Debug, "busy");
    });
  }
  std::vector<ChildEnd> ends;
  for (int i = 0; i < 200 && (ends.empty() || ends.back() == ChildEnd::Exited); ++i) {
    ends.push_back(run_in_child([&records] {
      const int before = records.load();
      emit("weft_common::log::test", Level::Debug, "child");
      return records.load() == before + 1;
    }));
  }
  stop = true;
  for (auto& t : loggers) t.join();
  set_sink(nullptr);
  EXPECT_EQ(ends.back(), ChildEnd::Exited) << "child " << ends.size() << " could not log";
}

}  // namespace
}  // namespace weft_common::log
