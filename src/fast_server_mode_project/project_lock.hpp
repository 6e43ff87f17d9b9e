#pragma once
// One engine run at a time changes a project's recipe files and restoration state: an exclusive,
// non-blocking flock on the private "<project id>.lock" beside the state file. Contention fails
// at once. The holder re-proves the lock file's directory binding and identity before and after
// every project file mutation, so a lock file deleted, replaced or moved while held stops the
// writes. Released when the value is dropped (or the process ends).

#include <filesystem>
#include <string>

#include "error/result.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/context.hpp"

namespace velmora::fast_server_mode_project {

class ProjectLock {
 public:
  ProjectLock(ProjectLock&&) noexcept = default;
  ProjectLock& operator=(ProjectLock&&) noexcept = default;
  ~ProjectLock();

  // Creates the state directory when missing; fails with "another Fast Server Mode project
  // update is already active for `{root}`: {error}" while another run holds it.
  [[nodiscard]] static Result<ProjectLock> acquire(const ProjectContext& context);
  [[nodiscard]] Status revalidate() const;

 private:
  ProjectLock() = default;
  std::filesystem::path state_directory_;
  std::filesystem::path lock_path_;
  std::string name_;
  UniqueFd lock_;
  UniqueFd directory_;
};

[[nodiscard]] Status validate_private_lock_metadata(const struct stat& st, const std::filesystem::path& lock_path);

}  // namespace velmora::fast_server_mode_project
