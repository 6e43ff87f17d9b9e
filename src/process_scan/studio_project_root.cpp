/*
 * Works out which project a Studio process belongs to, from the native probe or else from the
 * paths on its command line, and turns that into an ownership verdict for one target project. A
 * command-line path counts only once it resolves to an existing project root, and roots are
 * compared by key, so several spellings of one project remain one root.
 */
#include "process_scan/studio_project_root.hpp"

#include "ide/command_line_paths.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/project_root.hpp"

namespace velmora::process_scan {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_jps_project_root(const fs::path& candidate) {
  // canonical would resolve a relative path against this process's working directory, not that of
  // the scanned process.
  if (!candidate.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec || !is_project_root(canonical)) return std::nullopt;
  return canonical;
}

// The list and the key set must be passed together on each call; the first path with a given key
// is kept, in order of arrival.
void push_canonical_jps_root(std::vector<fs::path>& roots, std::set<std::string>& seen_keys, const fs::path& root) {
  if (seen_keys.insert(normalized_path_key(root)).second) roots.push_back(root);
}

JpsProjectRootInference infer_standalone_studio_project_roots(const ProcessRow& row,
                                                              const ide::native_studio::Probe& probe) {
  // A proof from the probe settles the matter, and the command line is then not examined.
  if (probe) {
    if (auto proof = probe(row.pid, row.executable, row.command))
      return JpsProjectRootInference::one(proof->project_root);
  }
  const auto bound = ide::project_bound_studio_root_from_command_line(row.command);
  if (!bound) return JpsProjectRootInference::none();
  const auto canonical = canonical_jps_project_root(*bound);
  // A command line bound to a project that cannot be resolved is ambiguous, unlike one with no
  // binding, which gives none.
  if (!canonical) return JpsProjectRootInference::ambiguous({});

  std::vector<fs::path> roots;
  std::set<std::string> seen;
  push_canonical_jps_root(roots, seen, *canonical);
  for (const fs::path& candidate : infer_project_roots_from_command_line(row.command)) {
    const auto root = canonical_jps_project_root(candidate);
    // One unresolvable candidate spoils the inference, even if the roots so far agree; those are
    // passed along with the verdict.
    if (!root) return JpsProjectRootInference::ambiguous(std::move(roots));
    push_canonical_jps_root(roots, seen, *root);
  }
  // A binding to /w/a with the sole candidate /w/a gives one root; a further candidate /w/b makes
  // it ambiguous.
  if (roots.size() == 1) return JpsProjectRootInference::one(std::move(roots.front()));
  return JpsProjectRootInference::ambiguous(std::move(roots));
}

TargetOwnership target_ownership_from_root_inference(const fs::path& project_root,
                                                     const JpsProjectRootInference& inference) {
  // Having no root also ends here, so missing evidence is never read as proof of a sibling
  // project.
  if (inference.kind != JpsProjectRootInference::Kind::one_root || inference.roots.size() != 1) {
    return TargetOwnership::ambiguous;
  }
  return canonical_path_key(inference.roots.front()) == canonical_path_key(project_root)
             ? TargetOwnership::exact_target
             : TargetOwnership::proved_sibling;
}

}  // namespace velmora::process_scan
