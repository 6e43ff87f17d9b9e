#pragma once
// Helpers shared by the confined file tests: a scoped stage hook, result and directory views,
// and the shape of hidden entry names.

#include <sys/stat.h>

#include <array>
#include <functional>
#include <optional>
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

// Splits a hidden entry name ".{target}.velmora-{pid}-{nanos}-{counter}" into its three numbers;
// nothing when the name does not have that shape.
inline std::optional<std::array<std::string, 3>> hidden_entry_numbers(std::string_view name, std::string_view target) {
  const std::string prefix = "." + std::string(target) + ".velmora-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::array<std::string, 3> numbers;
  std::string_view rest = name.substr(prefix.size());
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? rest.find('-') : rest.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    numbers[i] = std::string(rest.substr(0, end));
    if (numbers[i].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    rest = i < 2 ? rest.substr(end + 1) : std::string_view();
  }
  return numbers;
}

inline bool is_hidden_entry_of(std::string_view name, std::string_view target) {
  return hidden_entry_numbers(name, target).has_value();
}

}  // namespace velmora::confined_fs::testing
