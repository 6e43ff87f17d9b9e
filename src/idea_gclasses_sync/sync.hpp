#pragma once
// Mirrors a project's compiled generated classes (modules/configuration/plugins/Gosu/gclasses)
// into Studio's copy (.../idea-gclasses) as one atomic replacement: the fixed directory chain is
// bound through descriptors opened without following links, both trees are fingerprinted, and
// either they are proved identical or the source is copied into a fresh sibling staging
// directory, proved, swapped into place with one rename, proved again (rolled back when that
// fails) and the previous tree removed. A concurrent change anywhere fails the call with a
// message naming the step. Synchronous and single-threaded; takes no lock.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/result.hpp"

namespace velmora::idea_gclasses_sync {

struct IdeaGclassesSyncReport {
  std::string digest;  // 64 lower-case hex digits of the published tree
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t bytes = 0;
  bool replaced_existing = false;
  bool already_aligned = false;
  bool operator==(const IdeaGclassesSyncReport&) const = default;
};

// Binds and revalidates the trees; writes nothing.
Status validate_plan(const std::filesystem::path& project_root);
// The synchronisation itself.
Result<IdeaGclassesSyncReport> sync(const std::filesystem::path& project_root);

}  // namespace velmora::idea_gclasses_sync
