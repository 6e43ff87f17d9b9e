#pragma once
// The clone's finalization: every occurrence of the source root's path text (in its slash
// variants) in the copy's UTF-8 text files replaced by the target root's, counted per file;
// then the Applications' port pairs and the copied Build Accelerator provenance; and, for a
// local clone, the whole copy-and-rewrite sequence up to the database duplication and the
// commit that applies the directory modes and removes the ownership marker.
//
// An occurrence counts only where it cannot be part of a longer path name: the byte before it
// and the byte after it (when there are any) are neither an ASCII letter or digit, ".", "_",
// "-" nor a byte of a multi-byte character. So with the source /x/Claims, "/x/ClaimsArchive" and
// "/mnt/x/Claims" stay as they are.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "project_clone/database_duplication.hpp"
#include "project_clone/port_pairs.hpp"
#include "project_clone/preflight_copy.hpp"
#include "project_clone/progress.hpp"
#include "project_clone/report.hpp"
#include "project_clone/reservation.hpp"
#include "project_clone/secure_root.hpp"

namespace velmora::project_clone {

inline constexpr std::uint64_t kInMemoryRewriteLimit = 10'485'760;

struct ReplacementPair {
  std::string from;
  std::string to;
};
// Longest `from` first; equal lengths keep their order of creation.
std::vector<ReplacementPair> clone_replacement_pairs(std::string_view source_root, std::string_view target_root);

// The text with every bounded occurrence replaced, pair after pair; the count of replacements.
std::pair<std::string, std::uint64_t> rewrite_clone_text(std::string_view text, const std::vector<ReplacementPair>& pairs);

// The file at `relative` (open as `file`, larger than the in-memory limit) tested and rewritten
// in 1 MiB chunks; the number of replacements (0: left alone), or none when cancelled.
Staged<std::uint64_t> rewrite_large_utf8_text_file(const SecureCloneRoot& root, const std::filesystem::path& relative,
                                                   int file, const std::vector<ReplacementPair>& pairs,
                                                   CloneOwnershipContext ownership,
                                                   const std::optional<std::filesystem::path>& cancel_file);

Staged<StageOutcome> finalize_cloned_project(std::string_view source_root_text,
                                             const std::filesystem::path& target_project_path,
                                             std::uint32_t clone_number, ProjectCloneFinalizationReport& report,
                                             bool progress, const std::optional<std::filesystem::path>& cancel_file,
                                             const SecureCloneRoot& target, CloneOwnershipContext ownership);

Staged<StageOutcome> commit_reserved_clone_target_after_database(
    const ProjectClonePlan& plan, const CloneTargetOwnership& ownership, const SecureCloneRoot& source,
    const SecureCloneRoot& target, const CloneDirectoryModePlan& modes,
    const std::optional<std::filesystem::path>& cancel_file, const std::function<Status()>* rollback);

Staged<StageOutcome> copy_and_rewrite_project(const ProjectClonePlan& plan, const CloneTargetOwnership& ownership,
                                              ProjectCloneReport& report, bool progress,
                                              const std::optional<std::filesystem::path>& cancel_file,
                                              const LocalDatabaseDuplicator& duplicate_database);

// The display text of an error, redacted (the plan's two paths hidden), white space collapsed and
// cut to 255 characters plus "..." when longer.
std::string bounded_redacted_clone_error(const VelmoraError& error, const ProjectClonePlan& plan);

}  // namespace velmora::project_clone
