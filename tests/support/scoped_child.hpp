#pragma once
// A real child process for tests, killed and reaped when the test ends.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace velmora::testing {

class ScopedChild {
 public:
  // Starts argv[0] (looked up in PATH) with the test's environment and null stdio.
  explicit ScopedChild(std::vector<std::string> argv, bool new_session = false);
  ~ScopedChild();
  ScopedChild(const ScopedChild&) = delete;
  ScopedChild& operator=(const ScopedChild&) = delete;

  pid_t pid() const noexcept { return child_.pid; }
  // Waits (at most 30 s) until the child has exited, leaving it a zombie; true when it did.
  bool wait_exited();
  // Reaps the child (waiting at most 30 s for its exit); its pid may then be reused.
  bool reap();
  // SIGKILL to the child (or, for a session leader, to its whole process group).
  void kill_all();

 private:
  platform::SpawnedChild child_;
  bool new_session_;
  bool reaped_ = false;
};

// Polls `condition` every millisecond until it holds or 30 s pass.
bool eventually(const std::function<bool()>& condition);

}  // namespace velmora::testing
