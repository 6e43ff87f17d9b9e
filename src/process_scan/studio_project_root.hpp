#pragma once
// The project a Studio (or JPS) process is bound to, and what that means for one project's
// ownership. Nothing here fails: unprovable evidence is ambiguous. Blocks only in the file
// system and in the native Studio probe.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ide/native_studio.hpp"
#include "process_scan/process_row.hpp"

namespace velmora::process_scan {

// The project evidence of one process: no root, exactly one root, or ambiguous with the distinct
// roots proven so far (possibly fewer than two, even none).
struct JpsProjectRootInference {
  enum class Kind { no_root, one_root, ambiguous };
  Kind kind = Kind::no_root;
  std::vector<std::filesystem::path> roots;  // one entry for one_root

  static JpsProjectRootInference none() { return {}; }
  static JpsProjectRootInference one(std::filesystem::path root) { return {Kind::one_root, {std::move(root)}}; }
  static JpsProjectRootInference ambiguous(std::vector<std::filesystem::path> roots) {
    return {Kind::ambiguous, std::move(roots)};
  }
  bool operator==(const JpsProjectRootInference&) const = default;
};

enum class TargetOwnership { exact_target, proved_sibling, ambiguous };

// The canonical form of an absolute candidate that is a project root; none for a relative path,
// one that cannot be resolved, or one without the marker file.
std::optional<std::filesystem::path> canonical_jps_project_root(const std::filesystem::path& candidate);

// Appends the root unless its normalized_path_key is already in `seen_keys`.
void push_canonical_jps_root(std::vector<std::filesystem::path>& roots, std::set<std::string>& seen_keys,
                             const std::filesystem::path& root);

// A proven native Studio gives its project root; otherwise the Studio profile root of the
// command line and every root the command line names must resolve to one canonical root.
JpsProjectRootInference infer_standalone_studio_project_roots(const ProcessRow& row,
                                                              const ide::native_studio::Probe& probe);

// One root: exact target when its canonical key equals the project root's, else proved sibling.
// No root and ambiguous: ambiguous.
TargetOwnership target_ownership_from_root_inference(const std::filesystem::path& project_root,
                                                     const JpsProjectRootInference& inference);

}  // namespace velmora::process_scan
