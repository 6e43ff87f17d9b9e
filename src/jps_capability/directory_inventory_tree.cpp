/*
 * Walks a directory tree with one vector that is both the result and the queue of paths still to
 * inspect. Each directory within the depth bound is listed by visit_bounded, whose visitor charges
 * the budget and appends the entries for later turns of the same loop. The budget belongs to the
 * caller and is never reset here, so several walks can share one allowance. Revisions of the
 * entered directories are kept and checked again at the end.
 */
#include "jps_capability/directory_inventory_tree.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "error/io_error.hpp"
#include "jps_capability/directory_inventory.hpp"
#include "jps_state/stable_fingerprint.hpp"

namespace velmora::headless_jps::directory_inventory::tree {
namespace fs = std::filesystem;

namespace {

// Stops at the maximum instead of wrapping, since a wrapped counter would look small and pass the
// budget test again.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The number of components of `path` below `root`, or nothing when it is not under it.
std::optional<std::uint64_t> depth_below(const fs::path& root, const fs::path& path) {
  // Compares whole components, not characters: below `/a`, the path `/a/b/c` has depth 2 and `/a`
  // itself 0, while `/ab` gives nothing.
  auto root_it = root.begin();
  auto path_it = path.begin();
  for (; root_it != root.end(); ++root_it, ++path_it) {
    if (root_it->empty()) continue;
    if (path_it == path.end() || *path_it != *root_it) return std::nullopt;
  }
  std::uint64_t depth = 0;
  for (; path_it != path.end(); ++path_it) {
    if (!path_it->empty()) ++depth;
  }
  return depth;
}

}  // namespace

Status charge(TreeBudget& budget, const fs::path& path) {
  budget.entries = saturating_add(budget.entries, 1);
  budget.path_bytes = saturating_add(budget.path_bytes, path.native().size());
  // Both bounds are inclusive: the 250,000th path still passes and the next fails.
  if (budget.entries > BUDGET_MAX_ENTRIES || budget.path_bytes > BUDGET_MAX_PATH_BYTES) {
    return VelmoraError::message("JPS generation classpath manifest exceeds its safety bound");
  }
  return ok();
}

Result<std::vector<fs::path>> collect_tree(const fs::path& root, std::string_view label, std::uint64_t max_depth,
                                           TreeBudget& budget) {
  if (root.native().size() > MAX_ROOT_PATH_BYTES) {
    return VelmoraError::message(fmt::format("{} inventory root exceeds its path bound", label));
  }
  const auto root_revision = TRY(stable_fingerprint_directory_revision(root, label));
  TRY(charge(budget, root));
  std::vector<fs::path> paths{root};
  std::vector<std::pair<fs::path, StableFingerprintDirectoryRevision>> entered;
  for (std::size_t index = 0; index < paths.size(); ++index) {
    // A copy, because the visitor appends to `paths` and a reallocation would invalidate a
    // reference.
    const fs::path current = paths[index];
    const auto depth = depth_below(root, current);
    if (!depth) return VelmoraError::message(fmt::format("{} inventory entry escaped its root", label));
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      return VelmoraError::message(
          fmt::format("cannot inspect {} inventory entry: {}", label, IoError::from_errno(errno).text()));
    }
    // Files, links and directories at the depth bound stay listed but are not entered. With
    // max_depth 1 the root (depth 0) is entered and its subdirectories (depth 1) are not.
    if (!S_ISDIR(status.st_mode) || *depth >= max_depth) continue;
    const auto revision = TRY(stable_fingerprint_directory_revision(current, label));
    bool first = true;
    TRY(visit_bounded(current, label, MAX_ENTRIES, true, [&](fs::path path) -> Status {
      // The first call delivers the directory itself, which was charged and listed when its parent
      // was visited, or as the root. It serves only to confirm the path and revision.
      if (first) {
        first = false;
        if (path != current) return VelmoraError::message(fmt::format("{} inventory omitted its exact root", label));
        return validate_stable_fingerprint_directory_revision(current, label, revision);
      }
      TRY(charge(budget, path));
      paths.push_back(std::move(path));
      return ok();
    }));
    TRY(validate_stable_fingerprint_directory_revision(current, label, revision));
    entered.emplace_back(current, revision);
  }
  // A directory listed early may change while deeper ones are walked, so each is checked again.
  for (const auto& [path, revision] : entered) {
    TRY(validate_stable_fingerprint_directory_revision(path, label, revision));
  }
  // With max_depth 0 nothing is entered, and this is the only closing check.
  TRY(validate_stable_fingerprint_directory_revision(root, label, root_revision));
  return paths;
}

}  // namespace velmora::headless_jps::directory_inventory::tree
