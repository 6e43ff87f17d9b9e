#pragma once
// A running tests/helpers/engine/fake_broker for one project, started with extra environment
// knobs and waited for until it listens; killed and reaped when the test ends.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class FakeBrokerProcess {
 public:
  // Records every request line it reads in `record`.
  FakeBrokerProcess(const std::filesystem::path& root, const std::filesystem::path& home,
                    const std::filesystem::path& record, const std::vector<std::string>& knobs = {}) {
    platform::SpawnRequest request;
    request.program = helper_path("fake_broker").native();
    request.argv = {request.program, root.native(), home.native(), record.native()};
    request.env = platform::current_environment();
    request.env.insert(request.env.end(), knobs.begin(), knobs.end());
    auto child = platform::spawn(request);
    if (!child) {
      ADD_FAILURE() << child.error().text();
      return;
    }
    child_ = std::move(*child);
    char ready[6] = {};
    EXPECT_EQ(::read(child_.stdout_pipe.get(), ready, sizeof ready), 6);
  }
  ~FakeBrokerProcess() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
  }
  FakeBrokerProcess(const FakeBrokerProcess&) = delete;
  FakeBrokerProcess& operator=(const FakeBrokerProcess&) = delete;

  pid_t pid() const noexcept { return child_.pid; }
  // Whether it has exited (it is not reaped here).
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }
  // Waits for its exit and gives its exit status (reaping it).
  int wait_exit_status() {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED) != 0) return -1;
    child_.pid = -1;
    return info.si_status;
  }

 private:
  platform::SpawnedChild child_;
};

}  // namespace velmora::testing
