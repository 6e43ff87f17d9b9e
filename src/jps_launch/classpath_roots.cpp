/*
 * Two independent checks on classpath paths. The first asks the file system whether a path is
 * missing and then proves its nearest existing ancestor; the second judges a JAR by its path
 * components against roots built from the IDE home and the project root, so these must be spelled
 * the same way as the entry.
 */
#include "jps_launch/classpath_roots.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

Status validate_absent_generation_classpath_root(const fs::path& path, std::string_view label) {
  const fs::path normalized = TRY(normalize_absolute_path(path));
  // Compares the raw strings, since path equality would treat "/a//b" and "/a/b" as equal.
  if (normalized.native() != path.native()) return VelmoraError::message(fmt::format("{} is not normalized", label));
  const std::string shown = paths::display(path);
  struct stat status {};
  // lstat does not follow a final link, so a dangling link counts as present.
  if (::lstat(path.c_str(), &status) == 0) {
    return VelmoraError::message(fmt::format("{} `{}` is no longer absent", label, shown));
  }
  if (errno != ENOENT) {
    return VelmoraError::message(
        fmt::format("cannot inspect absent {} `{}`: {}", label, shown, IoError::from_errno(errno).text()));
  }
  // Climbs to the nearest existing ancestor: for "/p/out/gen" with only "/p" present, "/p/out" is
  // skipped and "/p" decides.
  for (fs::path ancestor = path.parent_path();; ancestor = ancestor.parent_path()) {
    const std::string ancestor_shown = paths::display(ancestor);
    if (::lstat(ancestor.c_str(), &status) != 0) {
      if (errno != ENOENT) {
        return VelmoraError::message(fmt::format("cannot inspect ancestor `{}` of {} `{}`: {}", ancestor_shown, label,
                                                 shown, IoError::from_errno(errno).text()));
      }
      // The root is its own parent; without this exit the loop would never end.
      if (ancestor == ancestor.parent_path()) {
        return VelmoraError::message(
            fmt::format("{} `{}` has no verifiable existing directory ancestor", label, shown));
      }
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      return VelmoraError::message(
          fmt::format("{} `{}` has a non-directory or symbolic-link ancestor `{}`", label, shown, ancestor_shown));
    }
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(ancestor.c_str(), nullptr), &std::free);
    if (!canonical) {
      return VelmoraError::message(fmt::format("cannot canonicalize existing ancestor `{}` of {} `{}`: {}",
                                               ancestor_shown, label, shown, IoError::from_errno(errno).text()));
    }
    // lstat judged only the last component. A link higher up shows here: "/p/link/dir" resolving
    // to "/q/dir" is refused.
    if (!same_path_components(fs::path(canonical.get()), ancestor)) {
      return VelmoraError::message(
          fmt::format("{} `{}` changes identity through ancestor `{}`", label, shown, ancestor_shown));
    }
    return ok();
  }
}

Status validate_builder_classpath_entry(const fs::path& entry, const fs::path& ide_home, const fs::path& project_root) {
  // The match is case-sensitive, and a file named just ".jar" has no extension, so it fails too.
  if (entry.extension().native() != ".jar" || entry.filename().empty()) {
    return VelmoraError::message("JPS builder classpath contains a non-JAR entry");
  }
  const fs::path parent = entry.parent_path();
  for (const fs::path& root :
       {ide_home / "lib", ide_home / "plugins/java/lib", project_root / "studio/plugins/ij-gosu/lib",
        project_root / "studio/plugins/ij-studio/lib"}) {
    if (same_path_components(parent, root)) return ok();
  }
  // Any depth below the "lib" of a plugin of the IDE.
  const fs::path plugins = ide_home / "plugins";
  // Matching whole components keeps "plugins-extra" from passing as "plugins".
  auto plugins_it = plugins.begin();
  auto entry_it = entry.begin();
  bool under = true;
  for (; plugins_it != plugins.end(); ++plugins_it) {
    if (plugins_it->empty()) continue;
    if (entry_it == entry.end() || *entry_it != *plugins_it) {
      under = false;
      break;
    }
    ++entry_it;
  }
  if (under) {
    std::vector<std::string> rest;
    bool plain = true;
    for (; entry_it != entry.end(); ++entry_it) {
      const std::string& name = entry_it->native();
      if (name.empty()) continue;
      // A ".." could climb back out of "lib" after the prefix matched.
      if (name == "." || name == ".." || name == "/") plain = false;
      rest.push_back(name);
    }
    // Plugin, "lib" and file make three: "x/lib/a.jar" passes, "x/a.jar" does not.
    if (plain && rest.size() >= 3 && rest[1] == "lib") return ok();
  }
  return VelmoraError::message(
      fmt::format("JPS builder classpath entry `{}` escapes the tested IDE/plugin roots", paths::display(entry)));
}

}  // namespace velmora::headless_jps
