#pragma once
// A project with one server Application and a fake Zedorizid server launched the way the app
// launches one: the fake JDK's java with the server's command line and the launch properties,
// its standard output the per-launch log reserved for it. The test writes the server's log
// lines through the fake's standard input (FAKE_ECHO_STDIN), so the server stays the log's
// only writer.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/app_owned_log.hpp"
#include "platform/spawn.hpp"
#include "process_scan/instance_id.hpp"
#include "support/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class ServerProject {
 public:
  ServerProject() { write_server_run_configuration(root_, "-Dgw.port=18480"); }
  const std::filesystem::path& root() const noexcept { return root_; }
  const FakeJdk& jdk() const noexcept { return jdk_; }

  logs::ReservedAppOwnedServerLog reserve() const {
    auto reserved = logs::reserve_app_owned_server_log(root_, "Server");
    EXPECT_TRUE(reserved) << (reserved ? "" : reserved.error().text());
    return reserved ? *reserved : logs::ReservedAppOwnedServerLog{};
  }

  // The server's command line with the launch properties of `log` (overridable one by one).
  std::vector<std::string> server_argv(const logs::ReservedAppOwnedServerLog& log,
                                       std::vector<std::string> launch = {}) const {
    if (launch.empty()) {
      launch = {"-Dvelmora.launch.id=" + log.launch_id, "-Dvelmora.launch.output.file=" + log.path.string(),
                "-Dvelmora.launch.direct=true"};
    }
    std::vector<std::string> arguments{"-Dgw.port=18480", "-Dgw.devroot.dir=" + root_.string()};
    arguments.insert(arguments.end(), launch.begin(), launch.end());
    arguments.emplace_back(kServerMain);
    return java_argv(jdk_, std::move(arguments));
  }

 private:
  FakeJdk jdk_;
  std::filesystem::path root_ = jdk_.project("project");
};

// The fake server process; its standard output is `log` (opened for appending, so lines a
// test put there first stay), its standard input a pipe the test writes.
class FakeServer {
 public:
  FakeServer(std::vector<std::string> argv, const std::filesystem::path& log) {
    platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(out) << log;
    platform::SpawnRequest request;
    request.program = argv.at(0);
    request.argv = std::move(argv);
    request.env = platform::current_environment();
    request.env.emplace_back("FAKE_ECHO_STDIN=1");
    request.in = platform::Stdio::pipe();
    request.out = platform::Stdio::from_fd(out.get());
    request.err = platform::Stdio::inherit();
    auto spawned = platform::spawn(request);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().text();
      return;
    }
    child_ = std::move(*spawned);
    id_ = process_scan::current_process_instance_id(child_.pid).value_or("");
  }
  ~FakeServer() { end(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint32_t pid() const noexcept { return static_cast<std::uint32_t>(child_.pid); }
  const std::string& instance_id() const noexcept { return id_; }

  // Hands bytes to the server, which writes them to its log at once.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(child_.stdin_pipe.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Kills and reaps the server.
  void end() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
    child_.pid = 0;
  }

 private:
  platform::SpawnedChild child_;
  std::string id_;
};

}  // namespace velmora::testing
