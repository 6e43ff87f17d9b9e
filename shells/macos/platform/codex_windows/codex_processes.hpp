#pragma once
// The running Codex desktop applications, as the workspace's running applications give them on
// macOS: here the processes whose executable lies at "<X>.app/Contents/MacOS/<name>" of a bundle
// whose "Contents/Info.json" names the bundle identifier "com.openai.codex". A process is held
// with its launch date (its start from /proc/<pid>/stat and the boot time), and a zombie counts as
// terminated. Exits are watched through a pidfd per process. An interface, so the routing flows
// run on scripted processes; `procCodexProcesses()` is the real one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mac::codex {

inline constexpr const char* kCodexBundleIdentifier = "com.openai.codex";

using LaunchDate = std::chrono::system_clock::time_point;

struct CodexProcess {
  pid_t pid = 0;
  std::filesystem::path bundle;  // the ".app" folder
  std::optional<LaunchDate> launchDate;
  bool operator==(const CodexProcess&) const = default;
};

// The keys of a bundle's Info.json the router reads; absent when the folder is no bundle.
struct BundleInfo {
  std::optional<std::string> identifier;  // CFBundleIdentifier
  std::optional<std::string> version;     // CFBundleVersion
  std::optional<std::string> executable;  // CFBundleExecutable
};
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle);
// The ".app" folder holding `executable` at "Contents/MacOS/<name>"; absent for any other path.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

class CodexProcesses {
 public:
  virtual ~CodexProcesses() = default;
  // Every running, not terminated Codex process, by ascending pid.
  virtual std::vector<CodexProcess> running() = 0;
  // The process is still the Codex process launched at exactly `launchDate`.
  virtual bool launchDateStillMatches(pid_t pid, LaunchDate launchDate) = 0;
  // Starts watching the process for its exit (a pidfd taken now); false when it is already gone.
  virtual bool watch(pid_t pid) = 0;
  // The watched processes that have exited, waiting up to `timeout` for the first; each is
  // reported once and then no longer watched.
  virtual std::vector<pid_t> exited(std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<CodexProcesses> procCodexProcesses();

}  // namespace velmora::mac::codex
