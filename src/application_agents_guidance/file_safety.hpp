#pragma once
// What makes rewriting a project's AGENTS.md safe: the project root check (a Zedorizid project,
// not "/" or the home directory), the check that the file is a plain file directly in that
// root, project-relative paths, the whole-file read, the guarded write and the per-user,
// per-project advisory lock that serialises our own writers.
//
// The write replaces the file only while it still holds the bytes the command read (an
// editor's save in between fails the command and keeps the user's bytes) and keeps its mode;
// a new file is created with mode 0666 less the umask and never replaces one that appeared
// meanwhile. Synchronous; blocks in kernel calls (fsync) and, for the lock, up to about 2 s.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::application_agents_guidance {

// The largest AGENTS.md read or replaced (an outside file: its size is bounded).
inline constexpr std::uint64_t kMaxAgentsFileBytes = 16u << 20;

Result<std::filesystem::path> validate_project_root(const std::filesystem::path& project_root);
Status validate_agents_md_path(const std::filesystem::path& canonical_root, const std::filesystem::path& agents_path);
Result<std::string> relative_project_path(const std::filesystem::path& canonical_root, const std::filesystem::path& path);
// The whole UTF-8 text, or none when the file does not exist.
Result<std::optional<std::string>> read_agents_file(const std::filesystem::path& agents_path);
// `expected` is the text read (none: the file was absent). Fails, changing nothing, when the
// file no longer holds it.
Status write_agents_file(const std::filesystem::path& canonical_root, const std::filesystem::path& agents_path,
                         const std::optional<std::string>& expected, std::string_view bytes);

// The lock directory of the effective user ("velmora-application-agents-guidance-locks-{euid}").
std::filesystem::path guidance_lock_directory();

class ApplicationAgentsGuidanceFileLock {
 public:
  // Key: the canonical project root's bytes. Waits at most about 2 s for another holder.
  static Result<ApplicationAgentsGuidanceFileLock> acquire(std::string_view key);

  ApplicationAgentsGuidanceFileLock(ApplicationAgentsGuidanceFileLock&&) noexcept = default;
  ApplicationAgentsGuidanceFileLock& operator=(ApplicationAgentsGuidanceFileLock&&) noexcept = default;
  ~ApplicationAgentsGuidanceFileLock();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  ApplicationAgentsGuidanceFileLock(std::filesystem::path path, platform::UniqueFd file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  platform::UniqueFd file_;
};

}  // namespace velmora::application_agents_guidance
