#pragma once
// Real Java-shaped processes for the tests that classify or watch processes: the fake_process
// helper copied (not linked) as <tmp>/jdk/bin/java, so a process started from it has a Java
// launcher as its executable and any command line the test wants; and project trees with the
// marker file that makes a directory a project root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "process/command_spec.hpp"
#include "process_scan/bounded_output.hpp"
#include "rt/wait.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

// The main class a Zedorizid server runs.
inline const std::string kServerMain = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

// The project's run configurations: one Application "Server" running the server main class with
// these VM parameters.
inline void write_server_run_configuration(const std::filesystem::path& root, const std::string& vm_parameters) {
  std::filesystem::create_directories(root / ".idea");
  write_file(root / ".idea/workspace.xml",
             R"(<project version="4"><component name="RunManager">)"
             R"(<configuration name="Server" type="Application" factoryName="Application">)"
             R"(<option name="MAIN_CLASS_NAME" value=")" +
                 kServerMain +
                 R"("/>)"
                 R"(<option name="VM_PARAMETERS" value=")" +
                 vm_parameters +
                 R"("/>)"
                 R"(</configuration></component></project>)");
}

class FakeJdk {
 public:
  FakeJdk() {
    std::filesystem::create_directories(dir_.path() / "jdk/bin");
    std::filesystem::copy_file(helper_path("fake_process"), java_);
  }
  // Canonical: the observed executable is the real path.
  const std::filesystem::path& java() const noexcept { return java_; }
  const std::filesystem::path& base() const noexcept { return base_; }

  // A project root below the temporary directory (created with its marker file).
  std::filesystem::path project(const std::string& relative, const std::string& product = "PolicyCenter") const {
    const std::filesystem::path root = base_ / relative;
    std::filesystem::create_directories(root / "modules/configuration");
    write_file(root / "modules/configuration/product.properties", "product.name=" + product + "\n");
    return root;
  }

 private:
  TempDir dir_;
  std::filesystem::path base_ = std::filesystem::canonical(dir_.path());
  std::filesystem::path java_ = base_ / "jdk/bin/java";
};

// The fake JDK's java with these arguments (argument 0 is the java path).
inline std::vector<std::string> java_argv(const FakeJdk& jdk, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), jdk.java().string());
  return arguments;
}

// A fake_process child (any program path, any argv) whose report lines are read before the test
// goes on: with FAKE_LISTEN in `extra_env` it listens before the constructor returns. Killed and
// reaped at the end.
class ReportingChild {
 public:
  ReportingChild(std::vector<std::string> argv, std::vector<std::string> extra_env, std::size_t report_lines = 1) {
    platform::SpawnRequest request;
    request.program = argv.at(0);
    request.argv = std::move(argv);
    request.env = platform::current_environment();
    for (auto& entry : extra_env) request.env.push_back(std::move(entry));
    request.err = platform::Stdio::inherit();
    auto spawned = platform::spawn(request);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().text();
      return;
    }
    child_ = std::move(*spawned);
    std::string text;
    const auto deadline = rt::Deadline::after(std::chrono::seconds(30));
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < report_lines) {
      pollfd fd{child_.stdout_pipe.get(), POLLIN, 0};
      auto woke = rt::wait_fds({&fd, 1}, deadline, rt::Interrupt::none());
      if (!woke || *woke != rt::Wake::ready) break;
      char buffer[256];
      const ssize_t n = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) lines_.push_back(line);
    EXPECT_EQ(lines_.size(), report_lines) << text;
  }
  ~ReportingChild() { end(); }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  // Kills and reaps the child now. A FAKE_FORK child dies with it through the parent-death
  // signal, which lands a moment later: it is awaited too, so the sockets it shares are closed
  // when this returns and a next server on the same ports has them to itself.
  void end() {
    if (child_.pid <= 0) return;
    const pid_t forked = forked_child();
    ::kill(child_.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
    child_.pid = 0;
    if (forked > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (process_still_running(forked) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  pid_t pid() const { return child_.pid; }
  std::uint16_t port(std::size_t i = 0) const {
    std::vector<int> ports;
    std::istringstream words(lines_.empty() ? "" : lines_[0]);
    for (int port = 0; words >> port;) ports.push_back(port);
    return static_cast<std::uint16_t>(ports.at(i));
  }
  pid_t forked_child() const { return lines_.size() > 1 ? std::stoi(lines_[1]) : -1; }
  // The pid a later report line names (a FAKE_SPAWN child), or -1.
  pid_t reported_pid(std::size_t line) const { return lines_.size() > line ? std::stoi(lines_[line]) : -1; }

 private:
  // Gone, or a zombie (which holds no descriptors) waiting for its new parent.
  static bool process_still_running(pid_t pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return false;
    char record[512] = {};
    const std::size_t n = std::fread(record, 1, sizeof record - 1, stat);
    std::fclose(stat);
    const char* name_end = std::strrchr(record, ')');
    if (n == 0 || name_end == nullptr || name_end[1] == '\0') return false;
    return name_end[2] != 'Z' && name_end[2] != 'X';
  }

  platform::SpawnedChild child_;
  std::vector<std::string> lines_;
};

// Machine-wide queries see every process, those of tests running in parallel too. A test that
// must see only its own processes runs its body again in a private pid namespace with its own
// /proc (root only):
//   if (!inside_private_pid_namespace()) { if (::geteuid() != 0) GTEST_SKIP(); rerun_in_private_pid_namespace();
//   return; }
inline bool inside_private_pid_namespace() { return std::getenv("TEST_IN_PRIVATE_PID_NAMESPACE") != nullptr; }

// A JVM keeps a performance-data file named after its pid in /tmp/hsperfdata_<user> and locks it; a
// JVM in another pid namespace can have the same pid, and the second one then prints a warning on
// its standard output, where the probe and the controller speak their line protocols. Every private
// pid namespace of the tests mounts a folder of its own there (a shell snippet, before `exec`).
inline constexpr const char* kPrivateJvmPerfDataMount =
    "perf=/tmp/hsperfdata_$(id -un); mkdir -p \"$perf\" && mount -t tmpfs -o mode=0755 tmpfs \"$perf\" || exit 125; ";

// Runs the current test again as `unshare WORDS… <this program> --gtest_filter=<this test>` with
// `marker` set, and expects it to pass there.
inline void rerun_current_test_under_unshare(std::vector<std::string> words, const char* marker) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  words.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  words.push_back("--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name());
  auto ran =
      process_scan::run_bounded_process_output(process::CommandSpec("unshare").append_args(words).set_env(marker, "1"),
                                               std::chrono::milliseconds(120000), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 0) << ran->stdout_bytes << ran->stderr_bytes;
  EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

inline void rerun_in_private_pid_namespace() {
  rerun_current_test_under_unshare(
      {"--pid", "--fork", "--mount-proc", "sh", "-c", std::string(kPrivateJvmPerfDataMount) + "exec \"$@\"", "sh"},
      "TEST_IN_PRIVATE_PID_NAMESPACE");
}

// Runs the current test again in a network of its own with only its loopback device up (root
// only): a test that reads every listener on a port the kernel gave it, or serves fixed host names.
inline constexpr const char* kPrivateNetworkMarker = "TEST_IN_PRIVATE_NETWORK";
inline bool inside_private_network() { return std::getenv(kPrivateNetworkMarker) != nullptr; }
inline void rerun_in_private_network() {
  rerun_current_test_under_unshare({"-m", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"},
                                   kPrivateNetworkMarker);
}

// Engine Builds keep their locks under the home the account database names, never under HOME. A
// test whose engine runs a Build runs its body again in a private mount namespace with a tmpfs over
// that home (root only), so the real one gains nothing:
//   if (!inside_private_account_home()) { if (::geteuid() != 0) GTEST_SKIP();
//   rerun_with_private_account_home(); return; }
inline bool inside_private_account_home() { return std::getenv("TEST_WITH_PRIVATE_ACCOUNT_HOME") != nullptr; }

// `alone` adds a private pid namespace: a Build's guard counts every live JPS builder on the
// machine, and other tests' fake builders would otherwise keep it closed.
inline void rerun_with_private_account_home(bool alone = false) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  std::vector<std::string> words{"-m"};
  if (alone) words.insert(words.end(), {"--pid", "--fork", "--mount-proc"});
  words.insert(words.end(), {"sh", "-c",
                             std::string(alone ? kPrivateJvmPerfDataMount : "") +
                                 "mount -t tmpfs -o mode=0700 tmpfs \"$1\" || exit 125; shift; exec \"$@\"",
                             "sh", entry->pw_dir});
  rerun_current_test_under_unshare(std::move(words), "TEST_WITH_PRIVATE_ACCOUNT_HOME");
}

}  // namespace velmora::testing
