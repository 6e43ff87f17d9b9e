#pragma once
// The IntelliJ model's text turned into absolute paths and module identities: bounded macro
// expansion ("$MODULE_DIR$", "$PROJECT_DIR$"), the two URL forms accepted (file URLs and JAR
// archive URLs), the module identity of a module file, and the root budget every set of model
// roots is charged to. Pure text and path arithmetic; nothing is read.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/path_root_index.hpp"

namespace velmora::headless_jps {

inline constexpr std::size_t MODEL_PATH_MAX_BYTES = 16'384;

Result<std::string> bounded_model_path_replace(std::string_view text, std::string_view pattern,
                                               std::string_view replacement, std::string_view label);
Result<std::string> bounded_model_path_replace_path(std::string_view text, std::string_view macro,
                                                    const std::filesystem::path& replacement, std::string_view label);
// "$MODULE_DIR$" first, then "$PROJECT_DIR$"; no "$" may remain; the result normalised.
Result<std::filesystem::path> render_idea_model_path(std::string_view text,
                                                     const std::filesystem::path& module_directory,
                                                     const std::filesystem::path& project_root, std::string_view label);
Result<std::filesystem::path> idea_file_url_path(std::string_view url, const std::filesystem::path& module_directory,
                                                 const std::filesystem::path& project_root, std::string_view label);
Result<std::filesystem::path> idea_archive_url_path(std::string_view url, const std::filesystem::path& module_directory,
                                                    const std::filesystem::path& project_root, std::string_view label);
// The module file's stem: 1 to 256 manifest-safe bytes (ASCII letters, digits, ".", "_", "-").
Result<std::string> idea_module_name(const std::filesystem::path& module_file);
bool is_manifest_safe_name(std::string_view name);

namespace module_roots {

// Bounds the bookkeeping of one discovery's model roots: each path costs 4 times its length plus
// 512 bytes, at most 128 MiB; a small set (output roots) holds 64 paths, a large one 200,000.
class RootBudget {
 public:
  static constexpr std::uint64_t DEFAULT_LIMIT = 134'217'728;
  explicit RootBudget(std::uint64_t limit = DEFAULT_LIMIT) : limit_(limit) {}
  Status insert(const std::filesystem::path& path, bool small_set);
  const std::set<std::filesystem::path, path_root_index::ComponentLess>& paths() const noexcept { return paths_; }
  std::uint64_t used() const noexcept { return used_; }

 private:
  std::uint64_t used_ = 0;
  std::uint64_t limit_;
  std::set<std::filesystem::path, path_root_index::ComponentLess> paths_;
};

}  // namespace module_roots
}  // namespace velmora::headless_jps
