/*
 * Works out where a project's IDE configuration, plugins, caches and build data live, and prepares
 * the directories a build writes to. The resolver reads three roots from the project's properties
 * file, insists that they equal a fixed layout, and derives the remaining paths from them; the
 * data directory's name comes from the project name and a hash of the project path. Planned
 * directories may be absent, so they pass through one validator that inspects whatever part
 * exists. The creating function repeats that validation before it starts on a directory and after
 * every level it makes.
 */
#include "jps_launch/project_launch_layout.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_launch/build_process_metadata.hpp"
#include "jps_launch/metadata_properties.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

// Two paths that each lie under or equal the other have the same components, which spares a
// comparison of their spelling.
bool same_components(const fs::path& a, const fs::path& b) {
  return path_root_index::lies_under_or_equals(a, b) && path_root_index::lies_under_or_equals(b, a);
}

// Iterating a path yields "/" for its root and an empty part for a trailing separator, so "/p/a/"
// fails on its last part just as "/p/../a" fails on "..".
bool plain_component(const fs::path& part) { return !part.empty() && part != "." && part != ".." && part != "/"; }

// The components of `planned` below `root`, or nothing when it does not lie under it.
std::optional<std::vector<fs::path>> components_below(const fs::path& root, const fs::path& planned) {
  // The containment test must come first, because the loop below advances through planned without
  // looking for its end. For root "/p/" and planned "/p/a/b" it steps over "/" and "p", ignores
  // the empty last part, and leaves "a" and "b".
  if (!path_root_index::lies_under_or_equals(planned, root)) return std::nullopt;
  auto part = planned.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    ++part;
  }
  std::vector<fs::path> below;
  for (; part != planned.end(); ++part) below.push_back(*part);
  return below;
}

// "{label} escapes the selected project" when a path from outside lies outside the root.
Result<fs::path> inside_project(const fs::path& project_root, const fs::path& path, std::string_view label) {
  // Containment is judged on the path canonical_directory returns, not on the one written in the
  // file, and that same path is handed back for later use.
  auto canonical = TRY(canonical_directory(path, label));
  if (!path_root_index::lies_under_or_equals(canonical, project_root)) {
    return VelmoraError::message(fmt::format("{} escapes the selected project", label));
  }
  return canonical;
}

}  // namespace

namespace project_launch_layout {

Result<ProjectLaunchLayout> resolve(const Inputs& inputs, const fs::path& project_root) {
  const fs::path properties_path = project_root / ".idea/settings/idea.properties";
  const auto text = TRY(read_bounded_regular_utf8(properties_path, "JPS metadata properties"));
  const auto properties = TRY(parse_metadata_properties(text, properties_path));
  struct Root {
    std::string_view key;
    std::string_view label;
    std::string_view expected;
  };
  // The order matters: resolved[0], [1] and [2] are assigned to the config, plugin and system
  // directories by index further down.
  constexpr Root kRoots[] = {{"idea.config.path", "IDEA config root", ".idea/settings/config"},
                             {"idea.plugins.path", "Zedorizid plugin root", "studio/plugins"},
                             {"idea.system.path", "IDEA system root", ".idea/settings/system"}};
  fs::path resolved[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // Taken literally: no macro or variable is expanded.
    const std::string value = TRY(required_metadata_property(properties, kRoots[i].key));
    resolved[i] = TRY(inside_project(project_root, fs::path(value), kRoots[i].label));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // project_root is used here as it was passed in, so it must already have the form
    // canonical_directory returns; otherwise correct properties fail to match too.
    if (!same_components(resolved[i], project_root / kRoots[i].expected)) {
      return VelmoraError::message("project IDEA config/system/plugin roots do not match the isolated Studio profile");
    }
  }
  ProjectLaunchLayout layout;
  layout.config_directory = std::move(resolved[0]);
  layout.plugins_directory = std::move(resolved[1]);
  layout.system_directory = std::move(resolved[2]);
  layout.global_options_path = TRY(canonical_directory(layout.config_directory / "options", "global options path"));
  layout.compile_server_root = layout.system_directory / "compile-server";
  // The compile server may not have run yet, so this directory is validated as planned instead of
  // being required to exist.
  TRY(validate_planned_project_directory(project_root, layout.compile_server_root, "compile-server root"));
  layout.data_root = TRY(data_root(inputs, project_root, layout.compile_server_root));
  // This name and the log path below are spelled out again in
  // ensure_build_main_runtime_directories; change them together, or the directories created will
  // not be the ones in the layout.
  layout.temporary_directory = layout.data_root / "_temp_";
  layout.log_directory = layout.system_directory / "log/build-log";
  TRY(validate_planned_project_directory(project_root, layout.log_directory, "JPS log root"));
  return layout;
}

Result<fs::path> data_root(const Inputs& inputs, const fs::path& project_root, const fs::path& compile_server_root) {
  const auto stored = TRY(inputs.optional_name(project_root / ".idea/.name"));
  std::string name;
  // A stored name wins even when it is blank: trimming leaves it empty and jps_data_directory_name
  // refuses it, with no fall back to the directory name. The last component of the project path is
  // used only when the .name file is absent.
  if (stored) {
    name = std::string(text::trim(*stored));
  } else if (const std::string last = project_root.filename().string(); text::is_valid_utf8(last)) {
    name = last;  // a final component that is not UTF-8 leaves the name empty, which is refused
  }
  const std::string directory = TRY(jps_data_directory_name(project_root, name));
  fs::path root = compile_server_root / directory;
  TRY(validate_planned_project_directory(project_root, root, "JPS data root"));
  return root;
}

}  // namespace project_launch_layout

namespace build_process_metadata {

// Only ENOENT counts as having no name; other failures are errors, so a name that cannot be
// inspected is not silently replaced by the directory name. lstat also finds a dangling link,
// which therefore goes to the reader instead of counting as absent.
Result<std::optional<std::string>> LiveInputs::optional_name(const fs::path& path) const {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return VelmoraError::message(
        fmt::format("cannot inspect IDEA project name: {}", IoError::from_errno(errno).text()));
  }
  return std::optional<std::string>(TRY(read_bounded_regular_utf8(path, "IDEA project name")));
}

}  // namespace build_process_metadata

// Joins the lower-cased name, with dots turned to underscores, to the hash of the path of ".idea"
// in unpadded hexadecimal. Project "My.App" at "/p" hashes "/p/.idea" to 0x89fe66b7 and gives
// "my_app_89fe66b7". Names such as "a.b" and "a_b" become the same prefix, so what separates two
// such projects is the hash of their location.
Result<std::string> jps_data_directory_name(const fs::path& project_root, std::string_view project_name) {
  const bool safe =
      !project_name.empty() && project_name.size() <= 128 && std::ranges::all_of(project_name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
      });
  if (!safe) return VelmoraError::message("IDEA project name is outside the standalone JPS capability manifest");
  const std::string idea = (project_root / ".idea").string();
  // Checked before the loop below, which decodes one code point at a time and relies on valid
  // input.
  if (!text::is_valid_utf8(idea)) return VelmoraError::message("IDEA project path is not UTF-8");
  // Java's string hash over UTF-16 code units, wrapping at 32 bits.
  std::uint32_t hash = 0;
  std::string_view rest = idea;
  while (!rest.empty()) {
    char32_t c = 0;
    rest.remove_prefix(text::decode_one(rest, &c));
    if (c >= 0x10000) {
      // Java strings hold such a character as two units, and each goes into the hash separately:
      // U+1F600 counts as 0xD83D and then 0xDE00. Hashing the code point once would give another
      // directory name.
      hash = hash * 31 + static_cast<std::uint32_t>(0xD800 + ((c - 0x10000) >> 10));
      hash = hash * 31 + static_cast<std::uint32_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      hash = hash * 31 + static_cast<std::uint32_t>(c);
    }
  }
  std::string name = text::ascii_lower(project_name);
  std::ranges::replace(name, '.', '_');
  return fmt::format("{}_{:x}", name, hash);
}

// Checks the path's shape first, then inspects the components that exist from the project root
// downwards. With "/p/a/b" planned and only "/p/a" present, "a" must be a directory owned by the
// effective user and the missing "b" ends the walk with success. Nothing is created, and
// project_root itself is not inspected.
Status validate_planned_project_directory(const fs::path& project_root, const fs::path& planned,
                                          std::string_view label) {
  if (!project_root.is_absolute() || !planned.is_absolute() || same_components(planned, project_root)) {
    return VelmoraError::message(fmt::format("{} does not identify a project-owned child directory", label));
  }
  const auto below = components_below(project_root, planned);
  if (!below) return VelmoraError::message(fmt::format("{} escapes the selected project", label));
  if (below->empty() || !std::ranges::all_of(*below, plain_component)) {
    return VelmoraError::message(fmt::format("{} has an unsafe project-relative shape", label));
  }
  fs::path partial = project_root;
  for (const fs::path& part : *below) {
    if (!plain_component(part)) return VelmoraError::message(fmt::format("{} has an unsafe path component", label));
    partial /= part;
    struct stat status {};
    // lstat reports a link itself rather than its target, so a link to a directory fails the
    // directory test below.
    if (::lstat(partial.c_str(), &status) != 0) {
      if (errno == ENOENT) return ok();  // everything below is still to be created
      return VelmoraError::message(fmt::format("cannot inspect planned {} component `{}`: {}", label,
                                               paths::display(partial), IoError::from_errno(errno).text()));
    }
    if (!S_ISDIR(status.st_mode)) {
      return VelmoraError::message(
          fmt::format("{} contains a non-directory or symbolic-link component `{}`", label, paths::display(partial)));
    }
    if (status.st_uid != ::geteuid()) {
      return VelmoraError::message(
          fmt::format("{} component `{}` is not owned by the effective user", label, paths::display(partial)));
    }
  }
  return ok();
}

// Creates whatever is missing of four directories, taking the data root to be the parent of
// fs_state_path. Running it again is harmless to existing directories, as mkdir then reports
// EEXIST and validation decides. A failure part of the way leaves the levels already made in
// place.
Status ensure_build_main_runtime_directories(const fs::path& project_root, const fs::path& compile_server_root,
                                             const fs::path& fs_state_path) {
  const fs::path data_root = fs_state_path.parent_path();
  // A bare file name has an empty parent, and "/" is its own parent; neither names a data root.
  if (data_root.empty() || data_root == fs_state_path) return VelmoraError::message("JPS fs_state has no data root");
  const std::pair<fs::path, std::string_view> directories[] = {
      {compile_server_root, "compile-server root"},
      {data_root, "JPS data root"},
      {data_root / "_temp_", "JPS temporary directory"},
      {project_root / ".idea/settings/system/log/build-log", "JPS log root"},
  };
  for (const auto& [planned, label] : directories) {
    // Validated before the first mkdir, so a path with a bad shape or a foreign component creates
    // nothing for this entry.
    TRY(validate_planned_project_directory(project_root, planned, label));
    const auto below = components_below(project_root, planned);
    if (!below) return VelmoraError::message(fmt::format("{} escapes the selected project", label));
    fs::path partial = project_root;
    for (const fs::path& part : *below) {
      if (!plain_component(part)) return VelmoraError::message(fmt::format("{} has an unsafe path component", label));
      partial /= part;
      // One level at a time, so that nothing is created through a link that turns up meanwhile.
      if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
        return VelmoraError::message(fmt::format("cannot create {} component `{}`: {}", label, paths::display(partial),
                                                 IoError::from_errno(errno).text()));
      }
      // EEXIST does not say what exists, so the chain is inspected again before going one level
      // deeper. A file or link found in place of the component stops the loop here.
      TRY(validate_planned_project_directory(project_root, planned, label));
    }
  }
  return ok();
}

}  // namespace velmora::headless_jps
