#pragma once
// Which folders may be cloned, the exclusive creation of the numbered sibling a clone writes
// into ("Claims" -> "Claims_1"), and the proof, before every change and before removal, that
// the folder is still the one this clone created: the held descriptors of the target and its
// parent, their identities, and the private marker ".velmora-clone-owner-{hex}.marker" holding
// "velmora-clone-owner-v1:{hex}\n" (hex: 32 random bytes). The marker stays until the commit
// removes it; a folder that can no longer be proven to be ours is never touched. While a clone
// runs it holds an exclusive flock on its marker, so a marked folder whose marker nobody holds is
// the unfinished target of a clone that died, which the next clone of the source removes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "project_clone/progress.hpp"

namespace velmora::project_clone {

struct CloneTargetOwnership {
  std::filesystem::path marker_path;
  std::string marker_content;
  std::string target_name;
  std::string marker_name;
  dev_t parent_device = 0;
  ino_t parent_inode = 0;
  dev_t target_device = 0;
  ino_t target_inode = 0;
  platform::UniqueFd parent_directory;
  platform::UniqueFd target_directory;
  platform::UniqueFd marker_lock;  // the marker, flocked for as long as the clone runs
};

// The canonical path of a cloneable source folder.
Result<std::filesystem::path> validate_project_clone_source(const std::filesystem::path& path);
// The first free "{name}_{n}" beside the source, created with its marker.
Result<std::pair<ProjectClonePlan, CloneTargetOwnership>> reserve_next_clone_target(
    const std::filesystem::path& canonical_source);
Status verify_clone_target_ownership(const ProjectClonePlan& plan, const CloneTargetOwnership& ownership);
// Removes every "{name}_{n}" beside the source that holds a local ownership marker nobody holds
// (a clone killed before its commit), after the same proof a clone gives its own target. A
// folder it cannot prove or remove is left, and named in a warning with what to do; a marker
// still held (a clone running now) is left alone. Returns the warnings.
Result<std::vector<std::string>> remove_abandoned_clone_targets(const std::filesystem::path& canonical_source);
Result<platform::UniqueFd> open_current_owned_clone_target(const std::filesystem::path& target,
                                                           const CloneTargetOwnership& ownership);
// The reserved folder and all it holds, once the proof passes; true on success.
Result<bool> remove_reserved_clone_target(const ProjectClonePlan& plan, const CloneTargetOwnership& ownership);
VelmoraError clone_target_reservation_error(const std::filesystem::path& target, const IoError& error);

// root/modules/configuration/product.properties
std::filesystem::path project_marker_path(const std::filesystem::path& root);

// The source's parent and final name (UTF-8, not blank), with the driver's texts.
Result<std::pair<std::filesystem::path, std::string>> clone_source_parent_and_name(
    const std::filesystem::path& canonical_source);

}  // namespace velmora::project_clone
