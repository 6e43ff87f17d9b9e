/*
 * Turns a project directory into the paths of its restoration state file and lock file.
 * ProjectContext::create refuses a symlinked root, canonicalises the rest and confirms the product
 * from its properties file before it looks for a state directory. Each failure returns early as an
 * error Result, so a caller gets either a filled context or none. The file names derive from the
 * canonical root alone, which lets later calls for the same project arrive at the same names.
 */
#include "fast_server_mode_project/context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/state_directory.hpp"
#include "paths/display.hpp"
#include "platform/file_status.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProductPropertiesLimit = 262'144;
constexpr std::string_view kProductProperties = "modules/configuration/product.properties";

// The value of the first "product.name" line, up to a ";" or "#" comment.
std::optional<std::string> product_name(std::string_view text) {
  // The last line needs no line feed: find then gives npos and substr takes what is left. In
  // `product.name = PolicyCenter ; main` the key before `=` trims to `product.name`, and the value
  // is cut at `;` and trimmed to `PolicyCenter`. A commented `# product.name=x` has a different
  // key and is skipped.
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(line.substr(0, eq)) != "product.name") continue;
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find_first_of(";#"));
    return std::string(text::trim(value));
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> default_state_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return VelmoraError::message("HOME is unavailable; Fast Server Mode restoration state cannot be resolved");
  }
  return fs::path(home) / "Library" / "Application Support" / "Velmora" / "fast-server-mode";
}

std::string project_id(const fs::path& canonical_root) { return digest::sha256_hex(paths::display(canonical_root)); }

Result<ProjectContext> ProjectContext::create(const fs::path& project_root,
                                              const std::optional<fs::path>& state_directory) {
  // The link itself is examined, not its target, so a symlink to a valid directory fails the
  // S_ISDIR test. canonical() below would resolve the link and hide the difference.
  const auto st = TRY(platform::lstat_path(project_root));
  if (!S_ISDIR(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode requires a non-symlink project directory: `{}`", paths::display(project_root)));
  }
  std::error_code ec;
  fs::path root = fs::canonical(project_root, ec);
  if (ec) return IoError::from_errno(ec.value());
  const auto properties = TRY(read_confined_path(root, root / kProductProperties, kProductPropertiesLimit));
  if (!properties) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode requires `{}` under `{}`", kProductProperties, paths::display(root)));
  }
  if (!text::is_valid_utf8(*properties)) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode requires a bounded UTF-8 `{}` file", kProductProperties));
  }
  const auto name = product_name(*properties);
  if (!name || name->size() != 12 || !text::ascii_iequals(*name, "policycenter")) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode project optimizations support PolicyCenter only: `{}`", paths::display(root)));
  }
  fs::path directory;
  if (state_directory) {
    directory = *state_directory;
  } else if (const char* set = std::getenv("VELMORA_FAST_SERVER_MODE_STATE_DIR")) {
    directory = fs::path(set);
  } else {
    directory = TRY(default_state_directory());
  }
  TRY(check_state_directory(directory, false));
  const std::string id = project_id(root);
  ProjectContext context;
  // The id and both paths must be built before the moves below, which leave `root` and `directory`
  // without a dependable value.
  context.state_path = directory / (id + ".json");
  context.lock_path = directory / (id + ".lock");
  context.project_root = std::move(root);
  context.state_directory = std::move(directory);
  return context;
}

}  // namespace velmora::fast_server_mode_project
