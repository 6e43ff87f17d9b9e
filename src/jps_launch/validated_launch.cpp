/*
 * Derives from a validated launch the directory sets and smaller records that other parts work
 * with. The watch roots are a plain merge of stored lists, while the write roots are checked
 * against the file system and the project's current source and output roots. Write roots come back
 * sorted and disjoint, or the call fails as a whole. The heap and status records are copies of
 * launch fields.
 */
#include "jps_launch/validated_launch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_state/path_root_index.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

using path_root_index::lies_under_or_equals;

// True when the paths are equal or either contains the other: "/p/a" overlaps "/p/a/b" in both
// argument orders, but not "/p/ab".
bool overlaps(const fs::path& a, const fs::path& b) { return lies_under_or_equals(a, b) || lies_under_or_equals(b, a); }

// std::unique drops only neighbouring equals, so sorting must come first. Equality is derived from
// the same ordering, which keeps the two steps in agreement.
std::vector<fs::path> sorted_unique(std::vector<fs::path> paths) {
  std::ranges::sort(paths, path_root_index::component_less);
  const auto same = [](const fs::path& a, const fs::path& b) {
    return !path_root_index::component_less(a, b) && !path_root_index::component_less(b, a);
  };
  paths.erase(std::unique(paths.begin(), paths.end(), same), paths.end());
  return paths;
}

}  // namespace

std::vector<fs::path> ValidatedBuildMainLaunch::generation_watch_roots() const {
  std::vector<fs::path> roots = classpath_manifest.project_local_roots;
  roots.insert(roots.end(), model_watch_roots.begin(), model_watch_roots.end());
  return sorted_unique(std::move(roots));
}

Result<std::vector<fs::path>> ValidatedBuildMainLaunch::generation_owned_write_roots() const {
  const auto& candidates = classpath_manifest.directories;
  // Without a class directory in the project there is nothing to check, so the source and output
  // discovery below is skipped.
  if (std::ranges::none_of(candidates, [&](const fs::path& c) { return lies_under_or_equals(c, project_root); })) {
    return std::vector<fs::path>{};
  }
  const auto sources = module_roots::discover_sources(project_root);
  if (!sources) return VelmoraError::message(sources.error().text);
  const auto outputs = module_roots::discover_outputs(project_root);
  if (!outputs) return VelmoraError::message(outputs.error().text);
  // These are the places a write root must not touch. Sources and outputs are included although
  // they are tested separately below, because a candidate may also contain one of them.
  std::vector<fs::path> protected_paths{project_root / ".velmora-fsevents-barrier", project_root / ".idea",
                                        fs_state_path};
  protected_paths.insert(protected_paths.end(), sources->begin(), sources->end());
  protected_paths.insert(protected_paths.end(), outputs->begin(), outputs->end());
  protected_paths.push_back(compile_server_root);
  protected_paths.insert(protected_paths.end(), model_watch_roots.begin(), model_watch_roots.end());

  std::vector<fs::path> accepted;
  for (const fs::path& candidate : candidates) {
    // Class directories outside the project are passed over without an error; they are not
    // project-local.
    if (!lies_under_or_equals(candidate, project_root)) continue;
    const fs::path normalized = TRY(normalize_absolute_path(candidate));
    const std::string shown = paths::display(candidate);
    struct stat status {};
    // lstat keeps a symbolic link visible as a link, so a linked class directory fails the S_ISDIR
    // test below.
    if (::lstat(candidate.c_str(), &status) != 0) {
      return VelmoraError::message(fmt::format("cannot inspect project-local JPS binary class root `{}`: {}", shown,
                                               IoError::from_errno(errno).text()));
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(candidate, ec);
    // Strings are compared so that the accepted spelling is the canonical one. The project root
    // itself is refused because it would make the whole project a write root.
    if (normalized.native() != candidate.native() || candidate == project_root || !S_ISDIR(status.st_mode) || ec ||
        canonical.native() != candidate.native()) {
      return VelmoraError::message(
          fmt::format("project-local JPS binary class root `{}` is not one normalized real directory", shown));
    }
    const auto inside_any = [&](const std::vector<fs::path>& roots) {
      return std::ranges::any_of(roots, [&](const fs::path& root) { return lies_under_or_equals(candidate, root); });
    };
    // The order of this test and the next matters. With an output root "/p/out", the candidate
    // "/p/out/classes" is skipped here, while "/p/build" holding an output root "/p/build/main"
    // goes on and is refused as an overlap.
    if (inside_any(*sources) || inside_any(*outputs)) continue;
    if (std::ranges::any_of(protected_paths, [&](const fs::path& p) { return overlaps(candidate, p); })) {
      return VelmoraError::message(fmt::format(
          "project-local JPS binary class root `{}` overlaps source, output, model, compile-system, or barrier state",
          shown));
    }
    // Accepted roots stay disjoint, so a written file belongs to at most one of them. A directory
    // listed twice overlaps itself and is refused.
    if (std::ranges::any_of(accepted, [&](const fs::path& root) { return overlaps(candidate, root); })) {
      return VelmoraError::message(fmt::format("project-local JPS binary class roots overlap at `{}`", shown));
    }
    accepted.push_back(candidate);
  }
  return sorted_unique(std::move(accepted));
}

BuildMainHeapLaunch ValidatedBuildMainLaunch::heap_launch() const {
  // The JVM options are the arguments before the launcher's class path.
  const auto classpath = std::ranges::find(builder_arguments, std::string("-classpath"));
  // For the arguments "-Xmx2g", "-classpath", "a.jar" only "-Xmx2g" is copied. If "-classpath" is
  // absent, find returns the end and all arguments are copied.
  return BuildMainHeapLaunch{project_root, std::vector<std::string>(builder_arguments.begin(), classpath),
                             memory_profile_key, build_process_heap_mebibytes};
}

LaunchStatusInputs launch_status_inputs(std::shared_ptr<const ValidatedBuildMainLaunch> launch) {
  // The pointer must not be null. The fields are copied before the pointer is moved into the
  // record, since the move leaves launch empty.
  LaunchStatusInputs inputs{launch->project_root,           launch->product_build, launch->jdk_version,
                            launch->generation_fingerprint, launch->ide_home,      launch->java_executable,
                            launch->compile_server_root,    launch->fs_state_path};
  inputs.validated = std::move(launch);
  return inputs;
}

}  // namespace velmora::headless_jps
