#pragma once
// How big the source project is against the target volume's free space ("ok", "warning",
// "blocked", "unknown"), and the copy of the source tree into the reserved target through
// descriptor-bound roots: directories and regular files only, each file with its permission
// bits (set-id and sticky dropped), links and special files skipped with a warning, every
// entry preceded by the ownership and root-identity checks. Target directories stay 0700
// during the copy; their final modes are captured beforehand in a plan that the commit
// applies (and reverts to 0700 unless committed).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "project_clone/progress.hpp"
#include "project_clone/report.hpp"
#include "project_clone/reservation.hpp"
#include "project_clone/secure_root.hpp"

namespace velmora::project_clone {

ProjectCloneDiskSpacePreflight evaluate_disk_space_preflight(std::uint64_t source_size, std::uint64_t total_bytes,
                                                             std::uint64_t available_bytes);
// The volume queries default to statvfs (fragment size times total blocks, and times the blocks
// available to unprivileged users); tests hand in failing ones.
using VolumeQuery = Result<std::uint64_t> (*)(const std::filesystem::path&);
Staged<ProjectCloneDiskSpacePreflight> disk_space_preflight_with_cancel(
    const ProjectClonePlan& plan, const std::optional<std::filesystem::path>& cancel_file,
    VolumeQuery query_total = nullptr, VolumeQuery query_available = nullptr);
void record_disk_space_preflight_warning(ProjectCloneReport& report);

Staged<std::uint64_t> count_regular_source_files(const SecureCloneRoot& source,
                                                 const std::optional<std::filesystem::path>& cancel_file);

Staged<StageOutcome> copy_project_tree(const std::filesystem::path& target_project_path, const SecureCloneRoot& source,
                                       const SecureCloneRoot& target, const ProjectClonePlan& plan,
                                       const CloneTargetOwnership& ownership, ProjectCloneReport& report,
                                       ProjectCloneCopyProgress& progress,
                                       const std::optional<std::filesystem::path>& cancel_file);

struct PlannedCloneDirectory {
  std::filesystem::path relative_path;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
};

class AppliedCloneDirectoryModes {
 public:
  AppliedCloneDirectoryModes() = default;
  explicit AppliedCloneDirectoryModes(std::vector<platform::UniqueFd> directories)
      : directories_(std::move(directories)) {}
  AppliedCloneDirectoryModes(AppliedCloneDirectoryModes&& other) noexcept
      : directories_(std::exchange(other.directories_, {})), committed_(other.committed_) {}
  AppliedCloneDirectoryModes& operator=(AppliedCloneDirectoryModes&& other) noexcept;
  ~AppliedCloneDirectoryModes() { revert(); }
  void commit() noexcept { committed_ = true; }
  // Back to 0700 unless committed.
  void revert() noexcept;

 private:
  std::vector<platform::UniqueFd> directories_;
  bool committed_ = false;
};

struct CloneDirectoryModePlan {
  std::vector<PlannedCloneDirectory> directories;

  // The root followed by every directory of the listing, in its order.
  static Staged<CloneDirectoryModePlan> capture(const SecureCloneRoot& source,
                                                const std::vector<SecureCloneEntry>& entries,
                                                const std::optional<std::filesystem::path>& cancel_file);
  Status revalidate_source(const SecureCloneRoot& source) const;
  Result<AppliedCloneDirectoryModes> apply_to_target(const SecureCloneRoot& target) const;
};

// Ownership (when given) and both roots' identities, the check before every copied entry.
Status verify_clone_stage(const ProjectClonePlan* plan, const CloneTargetOwnership* ownership,
                          const SecureCloneRoot* source, const SecureCloneRoot& target);

}  // namespace velmora::project_clone
