/*
 * Turns path text from IntelliJ module files into normalised absolute paths, and checks the names
 * and counts that go with them. The two URL functions strip their scheme and hand the rest to one
 * renderer, which expands the module macro, then the project macro, and refuses a result that
 * still holds a "$" or is not absolute. Expansion is measured against the byte bound before its
 * output is allocated. The root budget is separate state that grows by one distinct path at a
 * time.
 */
#include "jps_launch/model_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "jps_state/broker_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

// Measures first and writes second; both loops walk the matches the same way and must stay in
// step. For "$MODULE_DIR$/out" and the replacement "/p/m" the first pass counts 0 + 4 + 4 = 8
// bytes, the length of "/p/m/out". The scan resumes after the match in the source text, so a
// pattern inside the replacement is not expanded again. An empty pattern matches nothing and
// copies the text, still under the bound.
Result<std::string> bounded_model_path_replace(std::string_view text, std::string_view pattern,
                                               std::string_view replacement, std::string_view label) {
  const auto too_long = [&] {
    return VelmoraError::message(fmt::format("{} path expansion exceeds its byte bound", label));
  };
  std::size_t length = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = pattern.empty() ? std::string_view::npos : text.find(pattern, at);
    const std::size_t piece = (found == std::string_view::npos ? text.size() : found) - at;
    if (__builtin_add_overflow(length, piece, &length) || length > MODEL_PATH_MAX_BYTES) return too_long();
    if (found == std::string_view::npos) break;
    if (__builtin_add_overflow(length, replacement.size(), &length) || length > MODEL_PATH_MAX_BYTES) return too_long();
    at = found + pattern.size();
  }
  std::string out;
  try {
    out.reserve(length);
  } catch (const std::bad_alloc&) {
    return VelmoraError::message(fmt::format("{} path expansion allocation failed", label));
  }
  at = 0;
  while (true) {
    const std::size_t found = pattern.empty() ? std::string_view::npos : text.find(pattern, at);
    out.append(text.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
    if (found == std::string_view::npos) break;
    out.append(replacement);
    at = found + pattern.size();
  }
  return out;
}

Result<std::string> bounded_model_path_replace_path(std::string_view text, std::string_view macro,
                                                    const fs::path& replacement, std::string_view label) {
  if (replacement.native().size() > MODEL_PATH_MAX_BYTES) {
    return VelmoraError::message(fmt::format("{} macro value exceeds its byte bound", label));
  }
  return bounded_model_path_replace(text, macro, text::lossy_utf8(replacement.native()), label);
}

Result<fs::path> render_idea_model_path(std::string_view text, const fs::path& module_directory,
                                        const fs::path& project_root, std::string_view label) {
  const std::string with_module = TRY(bounded_model_path_replace_path(text, "$MODULE_DIR$", module_directory, label));
  const std::string expanded = TRY(bounded_model_path_replace_path(with_module, "$PROJECT_DIR$", project_root, label));
  // The test runs on the expanded text, so a "$" that came in with a directory's own name is
  // refused as well.
  if (expanded.find('$') != std::string::npos) {
    return VelmoraError::message(fmt::format("{} contains an unresolved path macro", label));
  }
  const fs::path path(expanded);
  if (!path.is_absolute()) return VelmoraError::message(fmt::format("{} is not absolute", label));
  return normalize_absolute_path(path);
}

Result<fs::path> idea_file_url_path(std::string_view url, const fs::path& module_directory,
                                    const fs::path& project_root, std::string_view label) {
  if (!url.starts_with("file://")) return VelmoraError::message(fmt::format("{} uses an unsupported URL", label));
  return render_idea_model_path(url.substr(7), module_directory, project_root, label);
}

Result<fs::path> idea_archive_url_path(std::string_view url, const fs::path& module_directory,
                                       const fs::path& project_root, std::string_view label) {
  if (url.size() < 8 || !url.starts_with("jar://") || !url.ends_with("!/")) {
    return VelmoraError::message(fmt::format("{} uses an unsupported archive URL", label));
  }
  return render_idea_model_path(url.substr(6, url.size() - 8), module_directory, project_root, label);
}

bool is_manifest_safe_name(std::string_view name) {
  return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

Result<std::string> idea_module_name(const fs::path& module_file) {
  const std::string stem = module_file.stem().native();
  if (!is_manifest_safe_name(stem)) {
    return VelmoraError::message(
        fmt::format("IntelliJ module file `{}` has an unsupported module identity", paths::display(module_file)));
  }
  return stem;
}

namespace module_roots {

// A path already held costs nothing and succeeds even when the budget is full. A new path of 100
// bytes is charged 4 * 100 + 512 = 912. The count limit is tested against everything held,
// whichever small_set value earlier paths came with.
Status RootBudget::insert(const fs::path& path, bool small_set) {
  if (paths_.contains(path)) return ok();
  if (paths_.size() >= (small_set ? 64u : 200'000u)) {
    return VelmoraError::message("IDEA module root count exceeds its bound");
  }
  std::uint64_t cost = 0;
  std::uint64_t used = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(path.native().size()), 4u, &cost) ||
      __builtin_add_overflow(cost, 512u, &cost) || __builtin_add_overflow(used_, cost, &used) || used > limit_) {
    return VelmoraError::message("IDEA module root bookkeeping exceeds its byte bound");
  }
  // The total changes only after the insertion, so a refused path leaves both the set and the
  // total as they were.
  paths_.insert(path);
  used_ = used;
  return ok();
}

}  // namespace module_roots
}  // namespace velmora::headless_jps
