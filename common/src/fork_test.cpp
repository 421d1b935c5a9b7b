#include "fork.hpp"

#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "test_support/fork_child.hpp"

namespace weft_common::fork {
namespace {

using test_support::ChildEnd;
using test_support::run_in_child;

std::mutex plain;
std::shared_mutex shared;
[[maybe_unused]] const bool held = (hold_across_fork(plain), hold_across_fork(shared), true);

// Each lock can be taken, alone and (the shared one) shared.
bool free_to_take() {
  if (!plain.try_lock()) return false;
  plain.unlock();
  if (!shared.try_lock()) return false;
  shared.unlock();
  if (!shared.try_lock_shared()) return false;
  shared.unlock_shared();
  return true;
}

// Counted in the child's work: how many forks made this process.
int child_work_runs = 0;
bool locks_free_in_child_work = false;
[[maybe_unused]] const bool work_given = (in_child([] {
                                            ++child_work_runs;
                                            locks_free_in_child_work = free_to_take();
                                          }),
                                          true);

// fork() held both locks in the forking thread; a child, and a child of that
// child, must find them free.
TEST(Fork, LocksHeldAcrossForkAreFreeInAChildAndAGrandchild) {
  EXPECT_EQ(run_in_child([] { return free_to_take() && run_in_child(free_to_take) == ChildEnd::Exited; }),
            ChildEnd::Exited);
  EXPECT_TRUE(free_to_take());
}

TEST(Fork, ChildWorkRunsInEachChildWithTheHeldLocksFree) {
  EXPECT_EQ(run_in_child([] {
              return child_work_runs == 1 && locks_free_in_child_work &&
                     run_in_child([] { return child_work_runs == 2; }) == ChildEnd::Exited;
            }),
            ChildEnd::Exited);
  EXPECT_EQ(child_work_runs, 0);
}

}  // namespace
}  // namespace weft_common::fork
