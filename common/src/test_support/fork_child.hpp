// Runs work in a forked child and tells how the child ended, for tests of
// what a child inherits from threads it does not have. A child that has not
// ended within the limit is taken to wait for ever and is killed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace weft_common::test_support {

enum class ChildEnd { Exited, Failed, Stuck };

// `work` returns whether it succeeded; the child then leaves with _exit, so
// nothing of the parent's (atexit handlers, gtest) runs in it.
template <class Work>
ChildEnd run_in_child(Work work, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work() ? 0 : 1);
  if (child < 0) return ChildEnd::Failed;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return ChildEnd::Stuck;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::Exited : ChildEnd::Failed;
}

}  // namespace weft_common::test_support
