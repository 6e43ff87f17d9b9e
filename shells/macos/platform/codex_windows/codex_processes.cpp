/*
 * Finds Codex processes by walking /proc: a process's exe link leads to a bundle folder, whose
 * Info.json must carry the Codex identifier. Since pids are reused, each is paired with its start
 * time, and launchDateStillMatches checks bundle and time again. Exits are tracked apart from
 * this, in a mutex-guarded map of pidfds that watch fills and exited polls and empties. Listing a
 * process does not watch it; the caller has to call watch for each pid it wants reported.
 */
#include "platform/codex_windows/codex_processes.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::mac::codex {
namespace fs = std::filesystem;

namespace {

// An Info.json is a few hundred bytes; a larger file is no bundle of ours to read.
constexpr std::uintmax_t kMaximumInfoBytes = 64 * 1024;

// A value of another type counts as missing, so a numeric CFBundleVersion gives an empty optional
// where get would throw.
std::optional<std::string> stringKey(const nlohmann::json& info, const char* key) {
  const auto found = info.find(key);
  if (found == info.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Writes `terminated` on every path. An empty result with it false means the process exists but
// its start time could not be worked out.
std::optional<LaunchDate> launchDateOf(pid_t pid, bool* terminated) {
  const auto stat = platform::read_proc_stat(pid);
  if (!stat || !*stat) {
    *terminated = true;
    return std::nullopt;
  }
  *terminated = (*stat)->is_zombie();
  const auto nanos = platform::start_time_unix_nanos((*stat)->start_ticks);
  if (!nanos) return std::nullopt;
  return LaunchDate(std::chrono::duration_cast<LaunchDate::duration>(std::chrono::nanoseconds(*nanos)));
}

std::optional<fs::path> codexBundleOf(pid_t pid) {
  std::error_code error;
  // Fails for kernel threads, for processes we may not inspect and for those already gone; all are
  // skipped as not Codex.
  const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  const auto bundle = bundleOfExecutable(executable);
  if (!bundle) return std::nullopt;
  const auto info = readBundleInfo(*bundle);
  if (!info || info->identifier != kCodexBundleIdentifier) return std::nullopt;
  return bundle;
}

class ProcCodexProcesses final : public CodexProcesses {
 public:
  std::vector<CodexProcess> running() override {
    std::vector<CodexProcess> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      pid_t pid = 0;
      const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
      // The whole name must be a number: "self" fails to parse and "12ab" leaves characters over.
      if (failure != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
      auto bundle = codexBundleOf(pid);
      if (!bundle) continue;
      bool terminated = false;
      auto launched = launchDateOf(pid, &terminated);
      // The process may have exited since its link was read. One whose start time is unknown is
      // still listed, without a launch date.
      if (!terminated) out.push_back({pid, std::move(*bundle), launched});
    }
    std::ranges::sort(out, {}, &CodexProcess::pid);
    return out;
  }

  bool launchDateStillMatches(pid_t pid, LaunchDate launchDate) override {
    if (!codexBundleOf(pid)) return false;
    bool terminated = false;
    const auto launched = launchDateOf(pid, &terminated);
    // An unknown start time equals no date, so it counts as no match.
    return !terminated && launched == launchDate;
  }

  bool watch(pid_t pid) override {
    auto fd = platform::pidfd_open(pid);
    if (!fd) return false;
    const std::scoped_lock lock(mutex_);
    // Watching a pid again replaces its earlier descriptor.
    watched_[pid] = std::move(*fd);
    return true;
  }

  std::vector<pid_t> exited(std::chrono::milliseconds timeout) override {
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    {
      // Held only while copying, so watch() is not blocked during the poll. The copied numbers are
      // borrowed; the map keeps the descriptors open.
      const std::scoped_lock lock(mutex_);
      for (const auto& [pid, fd] : watched_) {
        fds.push_back({fd.get(), POLLIN, 0});
        pids.push_back(pid);
      }
    }
    std::vector<pid_t> out;
    // With nothing watched this returns at once, without using up the timeout.
    if (fds.empty()) return out;
    // A timeout and a failed poll both report no exits. A negative timeout would wait without
    // limit.
    if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return out;
    const std::scoped_lock lock(mutex_);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      out.push_back(pids[i]);
      watched_.erase(pids[i]);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, platform::UniqueFd> watched_;
};

}  // namespace

// Looks at the names in the path and not at the disk: "/opt/App.app/Contents/MacOS/app" gives
// "/opt/App.app".
std::optional<fs::path> bundleOfExecutable(const fs::path& executable) {
  const fs::path macOS = executable.parent_path();
  const fs::path contents = macOS.parent_path();
  const fs::path bundle = contents.parent_path();
  if (!executable.is_absolute() || macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app")
    return std::nullopt;
  return bundle;
}

std::optional<BundleInfo> readBundleInfo(const fs::path& bundle) {
  const fs::path file = bundle / "Contents" / "Info.json";
  std::error_code error;
  // Does not follow links, so an Info.json that is itself a link is refused.
  const auto status = fs::symlink_status(file, error);
  if (error || !fs::is_regular_file(status) || fs::file_size(file, error) > kMaximumInfoBytes || error)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text gives a discarded value, tested next.
  const auto info = nlohmann::json::parse(text.str(), nullptr, false);
  if (info.is_discarded() || !info.is_object()) return std::nullopt;
  return BundleInfo{stringKey(info, "CFBundleIdentifier"), stringKey(info, "CFBundleVersion"),
                    stringKey(info, "CFBundleExecutable")};
}

std::unique_ptr<CodexProcesses> procCodexProcesses() { return std::make_unique<ProcCodexProcesses>(); }

}  // namespace velmora::mac::codex
