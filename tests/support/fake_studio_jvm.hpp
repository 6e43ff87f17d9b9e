#pragma once
// A JVM standing in for a running Studio (tests/fixtures/fake_studio_jvm) and an X server of the
// test's own for its windows.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/spawn.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "support/real_jvm.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

// The fixture JVM of tests/fixtures/fake_studio_jvm, compiled once per test program: `FakeStudio`
// with the class folders a test asks for on its class path, driven over standard input.
inline const std::filesystem::path& fake_studio_classes() {
  static TempDir dir;
  static const bool compiled = [] {
    const auto fixture = velmora::testing::fixture_dir() / "fake_studio_jvm";
    for (const char* part : {"core", "logging", "ui"}) {
      auto javac = process::credential_free_std_command((kJdk17Home / "bin/javac").string());
      javac.argv.insert(javac.argv.end(), {"-d", (dir / part).string(), "-cp", (dir / "core").string()});
      for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture / part)) {
        if (entry.path().extension() == ".java") javac.argv.push_back(entry.path().string());
      }
      const auto run = process::run_std_command_bounded(std::move(javac), "javac", 65'536);
      if (!run || run->status != 0) return false;
    }
    return true;
  }();
  EXPECT_TRUE(compiled);
  return dir.path();
}

class FakeStudioJvm {
 public:
  // `java` runs `main_class` (FakeStudio itself, or com.intellij.idea.Main, which hands over to it).
  FakeStudioJvm(const std::vector<std::string>& parts, std::vector<std::string> properties = {},
                std::optional<std::string> display = std::nullopt,
                const std::filesystem::path& java = kJdk17Home / "bin/java",
                const std::string& main_class = "FakeStudio") {
    std::string classpath = (fake_studio_classes() / "core").string();
    for (const auto& part : parts) classpath += ":" + (fake_studio_classes() / part).string();
    platform::SpawnRequest request;
    request.program = java.string();
    request.argv = {request.program};
    request.argv.insert(request.argv.end(), properties.begin(), properties.end());
    request.argv.insert(request.argv.end(), {"-cp", classpath, main_class});
    for (const auto& entry : platform::current_environment()) {
      if (!entry.starts_with("DISPLAY=")) request.env.push_back(entry);
    }
    if (display) request.env.push_back("DISPLAY=" + *display);
    request.in = platform::Stdio::pipe();
    request.err = platform::Stdio::null();
    auto child = platform::spawn(request);
    EXPECT_TRUE(child) << child.error().text();
    child_ = std::move(*child);
    EXPECT_EQ(line(), "ready");
  }
  ~FakeStudioJvm() {
    ::kill(child_.pid, SIGKILL);
    if (reaper_.joinable()) {
      reaper_.join();
      return;
    }
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
  }
  // Reaps the JVM the moment it ends, as Studio's own parent would, so its pid goes with it.
  void reap_in_background() {
    reaper_ = std::thread([fd = child_.pidfd.get()] {
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
    });
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid); }
  std::string ask(std::string_view command) {
    const std::string text = std::string(command) + "\n";
    EXPECT_EQ(::write(child_.stdin_pipe.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return line();
  }

 private:
  std::string line() {
    std::string out;
    char c = 0;
    while (::read(child_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
  }
  platform::SpawnedChild child_;
  std::thread reaper_;
};

// An X server of its own (Xvfb picks a free display and names it), killed at the end.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    platform::SpawnRequest request;
    request.program = "Xvfb";
    request.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    request.env = platform::current_environment();
    request.err = platform::Stdio::null();
    auto child = platform::spawn(request);
    if (!child) return;
    child_ = std::move(*child);
    char c = 0;
    std::string number;
    while (::read(child_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') number.push_back(c);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
  }
  const std::optional<std::string>& name() const { return name_; }

 private:
  platform::SpawnedChild child_;
  std::optional<std::string> name_;
};

}  // namespace velmora::testing
