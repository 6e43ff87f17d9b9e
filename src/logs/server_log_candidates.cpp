/*
 * Chooses the one log file to read for a server, either from the paths and globs in a request or
 * by an automatic search. The search runs through its sources in a fixed order and returns at the
 * first that yields a path, so the order of the blocks is their priority. A verified live launch
 * comes first and can end the search even without a file. Waiting for a log lets some sources
 * return a path that does not exist yet.
 */
#include "logs/server_log_candidates.hpp"

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "logs/app_owned_log.hpp"
#include "logs/log_discovery.hpp"
#include "platform/path_query.hpp"
#include "process_scan/scan_lookups.hpp"
#include "process_scan/server_classification.hpp"
#include "process_scan/vm_property.hpp"
#include "project/vm_parameters.hpp"
#include "text/text.hpp"

namespace velmora::logs {
namespace {

using Path = std::filesystem::path;

constexpr std::string_view kLaunchIdProperty = "velmora.launch.id";
constexpr std::string_view kLaunchOutputProperty = "velmora.launch.output.file";

// Step 1 of the automatic search. `decided` is set when a verified live launch answered
// (even with nothing).
Result<std::optional<Path>> live_launch_log(const project::ZedorizidProject& project, std::string_view application,
                                            bool wait_for_log, bool& decided) {
  // Cleared first, so each early return below tells the caller to go on to the next source.
  decided = false;
  const auto server = TRY(process_scan::find_configured_server_process(project.root(), application));
  if (!server) return std::nullopt;
  const auto runtime =
      TRY(process_scan::find_exact_configured_server_runtime_process(project.root(), application, server->pid));
  if (!runtime) return std::nullopt;
  const auto launch_id = project::extract_vm_property(runtime->command_line, kLaunchIdProperty);
  if (!launch_id || !is_valid_app_owned_launch_id(*launch_id)) return std::nullopt;
  // The path built from this root is compared with the command line as exact text, so a root
  // spelled through a symbolic link has to be resolved first.
  const Path canonical_root = TRY(platform::canonicalize(project.root()));
  const Path log = app_owned_server_log_file_for_launch(canonical_root, application, *launch_id);
  // A valid launch id is not enough: the process must also name exactly the file computed from it.
  if (!process_scan::process_command_line_has_exact_vm_property(runtime->command_line, kLaunchOutputProperty,
                                                                log.native())) {
    return std::nullopt;
  }
  const auto other =
      TRY(process_scan::find_other_process_with_exact_vm_property(kLaunchOutputProperty, log.native(), runtime->pid));
  if (other) {
    // Returned as an error, not as an empty result, so the caller stops instead of falling back to
    // another source.
    return VelmoraError::message(fmt::format(
        "app-owned server log is also referenced by live pid {}; refusing an ambiguous server log source", *other));
  }
  // From here an absent file is a final answer. Without waiting, the caller returns nothing
  // instead of offering a log from some other source.
  decided = true;
  if (wait_for_log || path_is_existing_file(log)) return log;
  return std::nullopt;
}

bool accept_configured(const Path& path, bool wait_for_log) {
  // A protected path is accepted before the file test is reached, so its existence is not checked
  // here.
  return wait_for_log || protected_macos_cloud_path(path) || path_is_existing_file(path);
}

Path tmp_directory(const Path& root) { return root / "modules" / "configuration" / "tmp"; }

}  // namespace

std::optional<Path> resolve_configured_server_log(const Path& project_root, const LogTailRequest& request) {
  std::vector<Path> candidates;
  for (const Path& configured : request.log_paths) {
    const Path resolved = resolve_relative_or_absolute(project_root, text::lossy_utf8(configured.native()));
    // While waiting, a plain path is kept even if absent, but a wildcard names no single file to
    // wait for. It stays only if it is protected or a file exists under that literal name.
    if (protected_macos_cloud_path(resolved) || (request.wait_for_log && !path_contains_wildcard(resolved)) ||
        path_is_existing_file(resolved)) {
      candidates.push_back(resolved);
    }
  }
  for (const std::string& glob : request.log_globs) {
    for (Path& match : expand_log_glob(project_root, glob)) candidates.push_back(std::move(match));
  }
  candidates = dedup_paths(candidates);
  // An existing file wins over list position. The front of the list is the fallback, for example
  // for a path that is still being waited for.
  if (auto newest = pick_most_recent_existing_file(candidates)) return newest;
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

Result<std::optional<Path>> resolve_server_log_candidate(const project::ZedorizidProject& project,
                                                         std::string_view application_name,
                                                         const std::optional<ResolvedLog4j2>& log4j2, bool wait_for_log,
                                                         bool include_ide_logs) {
  const Path& root = project.root();
  bool decided = false;
  auto live = TRY(live_launch_log(project, application_name, wait_for_log, decided));
  // Tests the flag and not the path, because an empty path can be the decided answer.
  if (decided) return live;

  if (log4j2) {
    if (log4j2->file_name) {
      const Path path = resolve_relative_or_absolute(root, *log4j2->file_name);
      if (accept_configured(path, wait_for_log)) return path;
    }
    if (log4j2->file_name_pattern) {
      // Waiting has no effect on a pattern: only a file that already matches can be returned.
      if (auto newest = pick_most_recent_existing_file(expand_log_glob(root, *log4j2->file_name_pattern))) {
        return newest;
      }
    }
  }

  auto configuration = project.find_run_configuration(application_name);
  // A missing run configuration is an ordinary case and the search goes on; any other error ends
  // it.
  if (!configuration && !configuration.error().is<VelmoraError::MissingRunConfiguration>()) {
    return configuration.error();
  }
  if (configuration && configuration->vm_parameters) {
    const std::string& vm = *configuration->vm_parameters;
    if (auto file = project::extract_vm_property(vm, "gw.log.file")) {
      const Path path = resolve_relative_or_absolute(root, *file);
      if (accept_configured(path, wait_for_log)) return path;
    }
    if (auto directory = project::extract_vm_property(vm, "gw.log.directory")) {
      if (auto found = resolve_log_directory_candidate(root, *directory)) return found;
    }
  }

  // Same slug and 16-character digest as the per-launch name, but without a launch id, so
  // successive launches share this path.
  const Path per_application = tmp_directory(root) / fmt::format("velmora-server-{}--{}.log",
                                                                 bounded_app_owned_server_log_slug(application_name),
                                                                 digest::sha256_hex(application_name).substr(0, 16));
  // When waiting, this always returns, so the two sources below are reached only without waiting.
  if (wait_for_log || path_is_existing_file(per_application)) return per_application;

  const std::string safe = safe_server_log_name(application_name);
  const Path older = tmp_directory(root) / fmt::format("velmora-server-{}.log", safe);
  const auto names = TRY(project.find_application_run_configuration_names());
  bool shared = false;
  // The older name has no digest, so "My App" and "my-app" would both map to
  // velmora-server-my-app.log. If another configured Application reduces to the same safe name,
  // the file's owner is ambiguous and it is skipped.
  for (const std::string& name : names) {
    shared = shared || (name != application_name && safe_server_log_name(name) == safe);
  }
  if (!shared && path_is_existing_file(older)) return older;

  if (include_ide_logs) return pick_most_recent_existing_file(discover_ide_logs(root));
  return std::nullopt;
}

}  // namespace velmora::logs
