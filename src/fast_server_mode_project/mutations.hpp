#pragma once
// The only way the recipe's transactions change project files: a planned `FileMutation` (exact
// bytes before, bytes after or removal) applied under the held project lock with the atomic
// replacement, re-proving the lock around it; rollback in reverse order; and `FileGuard`s, files
// a component read but does not write, which must still hold what was analysed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "fast_server_mode_project/project_lock.hpp"
#include "fast_server_mode_project/state.hpp"

namespace velmora::fast_server_mode_project {

struct FileMutation {
  std::string path;  // relative to the project root, "/"-separated
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool operator==(const FileMutation&) const = default;
};

struct FileGuard {
  std::string path;
  std::optional<std::string> expected;
  bool operator==(const FileGuard&) const = default;
};

// `before_commit` runs once the new bytes are staged, right before they replace the file.
[[nodiscard]] Status apply_locked_file_mutation(const ProjectLock& lock, const std::filesystem::path& root,
                                                const FileMutation& mutation,
                                                const std::function<Status()>& before_commit = {});
// From the last applied to the first; the first failure stops it (earlier ones stay applied).
[[nodiscard]] Status rollback_mutations(const std::filesystem::path& root, const std::vector<FileMutation>& applied);
// Each guarded file must hold the `after` of the last applied mutation of its path, else its
// analysed bytes.
[[nodiscard]] Status revalidate_file_guards(const std::filesystem::path& root, const std::vector<FileGuard>& guards,
                                            const std::vector<FileMutation>& applied);

// The mutation that puts one managed file back from its provenance, or none when that cannot be
// done exactly: config.xml resets only the managed values (the user's other edits stay), an exact
// managed content goes back to its original (or is removed), and build.gradle loses exactly its
// trailing managed append.
[[nodiscard]] Result<std::optional<FileMutation>> restoration_mutation(std::string_view path,
                                                                       const std::optional<std::string>& current,
                                                                       const FileProvenance& provenance);

}  // namespace velmora::fast_server_mode_project
