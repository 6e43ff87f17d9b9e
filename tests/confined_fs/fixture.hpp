#pragma once
// Shared pieces of the confined file tests: a temporary confinement root, a scoped stage hook,
// and short ways to look at results and directories.

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "confined_fs/stage_hook.hpp"
#include "error/result.hpp"
#include "support/temp_dir.hpp"

namespace velmora::confined_fs::testing {

// Installs a stage hook for the scope of one test.
class StageScope {
 public:
  explicit StageScope(StageHook hook) { set_stage_hook(std::move(hook)); }
  ~StageScope() { set_stage_hook({}); }
  StageScope(const StageScope&) = delete;
  StageScope& operator=(const StageScope&) = delete;
};

// Runs `action` once, the first time `stage` is reached for an entry name accepted by `name_matches`.
inline StageHook once_at(std::string stage, std::function<void()> action,
                         std::function<bool(std::string_view)> name_matches = nullptr) {
  auto done = std::make_shared<bool>(false);
  return [=](std::string_view reached, std::string_view name) {
    if (*done || reached != stage || (name_matches && !name_matches(name))) return;
    *done = true;
    action();
  };
}

template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("<success>") : result.error().text();
}

template <class T>
std::optional<int> error_errno(const Result<T>& result) {
  if (result) return std::nullopt;
  const auto* io = result.error().template as<VelmoraError::Io>();
  return io ? io->error.os_errno : std::nullopt;
}

// "{label} `{path}`: {reason}"
inline std::string refusal(std::string_view label, const std::filesystem::path& path, std::string_view reason) {
  return std::string(label) + " `" + path.string() + "`: " + std::string(reason);
}

// Names of the entries of a directory.
inline std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace velmora::confined_fs::testing
