/*
 * Finds the rating directories below two configuration roots and reads the module file's
 * exclusions, so that a later call can prove that neither has changed. inspect_rating_layout opens
 * the path to the roots one directory at a time, lets a shared Walk search both, and packs the
 * sorted paths, directory identities and module-file result into one evidence value. The
 * revalidate functions repeat the whole inspection and compare the results, so everything placed
 * in the evidence must come out the same for an unchanged project. Symlinks and entries swapped
 * during the search end it with an error.
 */
#include "fast_server_mode_project/rating_layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "fast_server_mode_project/xml_edits.hpp"
#include "paths/display.hpp"
#include "platform/file_status.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

// With these flags openat fails on a symlink or a non-directory as the last component, so a swap
// after the stat call cannot lead the walk out of the tree.
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The discovery root is level 0, so directories are listed down to level 32 and a directory at
// level 33 ends the search.
constexpr std::size_t kMaxDepth = 32;
// The budget is shared by both discovery roots and counts files as well as directories.
constexpr std::size_t kMaxEntries = 200'000;
constexpr std::array<std::string_view, 2> kDiscoveryRoots = {"config/content", "config/import"};

RatingDirectoryIdentity identity(std::string path, const struct stat& st) {
  return {std::move(path), static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// An inode number is unique only within one device, so both must agree.
bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// fmt::runtime turns off the compile-time check of the format, so each string passed here may use
// one placeholder only; a second would throw when the message is built.
VelmoraError gradle_preserved(std::string_view format, std::string_view value) {
  return VelmoraError::message(fmt::format(fmt::runtime(format), value));
}

// One Walk serves both roots, so the entry count, the findings and the identities add up across
// them. chain works as a stack holding the ancestors of the directory being listed, from the
// project root down.
struct Walk {
  std::size_t entries = 0;
  std::vector<std::string> found;
  std::vector<RatingDirectoryIdentity> chain;
  std::map<std::string, RatingDirectoryIdentity> identities;

  Status record(const RatingDirectoryIdentity& id) {
    // emplace keeps the first identity seen. Two rating directories with the same parent record
    // that parent twice, which is fine as long as device and inode agree.
    const auto [it, inserted] = identities.emplace(id.path, id);
    if (!inserted && it->second != id) {
      return gradle_preserved(
          "Fast Server Mode observed conflicting directory identities for `{}`; Gradle was preserved.", id.path);
    }
    return ok();
  }

  // `path` is below modules/configuration.
  Status directory(int fd, const std::string& path, std::size_t level) {
    // Lists one directory, sorts the names and then opens each subdirectory relative to fd. A
    // rating directory is recorded and not searched further; the other directories are searched by
    // recursion.
    if (level > kMaxDepth) {
      return gradle_preserved("Fast Server Mode rating-directory discovery exceeded depth {}; Gradle was preserved.",
                              std::to_string(kMaxDepth));
    }
    // closedir closes the descriptor given to fdopendir, so the listing gets its own one and fd
    // stays usable for the fstatat and openat calls below.
    const int listing_fd = ::openat(fd, ".", kWalkFlags);
    if (listing_fd < 0) return IoError::from_errno(errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      // close may overwrite errno, so the cause is saved first.
      const int error = errno;
      ::close(listing_fd);
      return IoError::from_errno(error);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // therefore cleared before each call, also after a continue, which still runs the loop's last
    // expression.
    for (errno = 0; const dirent* entry = ::readdir(listing); errno = 0) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Testing before counting lets exactly 200,000 entries through; the next one fails.
      if (entries == kMaxEntries) {
        ::closedir(listing);
        return gradle_preserved(
            "Fast Server Mode rating-directory discovery exceeded {} entries; Gradle was preserved.",
            std::to_string(kMaxEntries));
      }
      ++entries;
      names.push_back(name);
    }
    const int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) return IoError::from_errno(read_error);
    // The order readdir gives is unspecified. Sorting makes the walk, and the error it meets
    // first, the same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::from_errno(errno);
      // A symlink stops the search even if it points to a plain file, because this test comes
      // before the one for directories.
      if (S_ISLNK(st.st_mode)) {
        return gradle_preserved(
            "Fast Server Mode rating-directory discovery encountered a symlink under `{}`; Gradle was preserved.",
            path);
      }
      if (!S_ISDIR(st.st_mode)) continue;
      // This comes after the directory test, so plain files with other name encodings do no harm.
      if (!text::is_valid_utf8(name)) {
        return gradle_preserved(
            "Fast Server Mode rating-directory discovery encountered a non-UTF-8 directory under `{}`; Gradle was "
            "preserved.",
            path);
      }
      const std::string joined = path + "/" + name;
      UniqueFd child(::openat(fd, name.c_str(), kWalkFlags));
      if (!child) return fast_mode_path_error(joined, errno);
      const auto opened = TRY(platform::fstat_fd(child.get()));
      // Compares the opened directory with the entry examined just before, to notice a replacement
      // between the two calls.
      if (!same(opened, st)) {
        return gradle_preserved("Fast Server Mode rating-directory entry changed while it was opened: `{}`", joined);
      }
      // Identities are keyed by paths from the project root, while found holds paths below
      // modules/configuration. The two forms must not be mixed.
      const auto own = identity("modules/configuration/" + joined, opened);
      if (!rating_directory_basename(name)) {
        chain.push_back(own);
        // An error returns without the pop, which does no harm because the caller then gives up
        // the whole walk.
        TRY(directory(child.get(), joined, level + 1));
        chain.pop_back();
        continue;
      }
      if (!valid_rating_directory_relative_path(joined)) {
        return gradle_preserved(
            "Fast Server Mode discovered an unsafe rating-directory path `{}`; Gradle was preserved.", joined);
      }
      found.push_back(joined);
      // Ancestors are recorded only once a rating directory turns up below them, so branches
      // without one leave no identities in the evidence.
      for (const auto& ancestor : chain) TRY(record(ancestor));
      TRY(record(own));
      if (found.size() > kMaxRatingDirectories) {
        return gradle_preserved(
            "Fast Server Mode found more than {} rating-resource directories; Gradle was preserved.",
            std::to_string(kMaxRatingDirectories));
      }
    }
    return ok();
  }
};

// Collects the relevant elements at any depth first and checks their number and parents
// afterwards, so that a misplaced element is reported and not overlooked. Each problem is returned
// as a value and not as a failure, which lets it become part of the evidence.
std::variant<ImlExclusions, ImlProblem> iml_exclusions(std::string_view bytes) {
  const auto problem = [](std::string_view format) {
    return ImlProblem{fmt::format(fmt::runtime(format), kConfigurationIml)};
  };
  if (!text::is_valid_utf8(bytes)) return problem("`{}` is not valid UTF-8");
  auto document = xml_metadata::parse(bytes);
  if (!document)
    return ImlProblem{fmt::format("`{}` is malformed XML: {}", kConfigurationIml, document.error().text())};
  const auto module = document->root_element();
  if (!module.has_local_name("module")) {
    return problem(
        "`{}` must have one direct `module > component[name=NewModuleRootManager] > content` module-root "
        "scope");
  }
  std::vector<xml_metadata::Node> components, contents, excludes;
  for (const auto node : module.descendants()) {
    if (node.has_local_name("component") && plain_attribute(node, "name") == "NewModuleRootManager") {
      components.push_back(node);
    }
    if (node.has_local_name("content")) contents.push_back(node);
    if (node.has_local_name("excludeFolder")) excludes.push_back(node);
  }
  // The counts are checked before the parents, since components[0] and contents[0] exist only
  // after these tests.
  if (components.size() != 1) return problem("`{}` must contain exactly one `NewModuleRootManager` component");
  if (components[0].parent() != module) {
    return problem("`{}` has a nested `NewModuleRootManager`; the component must be a direct child of `module`");
  }
  // The count covers the whole document, so a second content element under some other component is
  // refused as well.
  if (contents.size() != 1) {
    return problem(
        "`{}` must contain exactly one unambiguous `content` scope inside `NewModuleRootManager`; "
        "exclusion unions are not accepted");
  }
  if (contents[0].parent() != components[0]) {
    return problem("`{}` has a nested `content` scope; it must be a direct child of `NewModuleRootManager`");
  }
  if (!configuration_iml_module_root_url(plain_attribute(contents[0], "url").value_or(""))) {
    return problem("`{}` `NewModuleRootManager` content must use the exact module-root URL");
  }
  ImlExclusions out;
  for (const auto& exclude : excludes) {
    if (exclude.parent() != contents[0]) {
      return problem(
          "`{}` contains a nested `excludeFolder`; exclusions must be direct children of the unique "
          "module-root content");
    }
    const auto url = plain_attribute(exclude, "url");
    const auto path = url ? normalized_iml_exclusion(*url) : std::nullopt;
    // One bad exclusion rejects the whole list; skipping it would give a result that differs from
    // what the module file says.
    if (!path) return problem("`{}` contains an invalid module-relative `excludeFolder` URL");
    out.paths.push_back(*path);
  }
  // Order and repeats in the module file carry no meaning here, so they are removed before the
  // lists are compared.
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  return out;
}

}  // namespace

std::optional<std::string> normalized_iml_exclusion(std::string_view url) {
  std::string_view rest;
  bool matched = false;
  for (std::string_view prefix : {"file://$MODULE_DIR$/", "file:$MODULE_DIR$/", "$MODULE_DIR$/"}) {
    if (url.starts_with(prefix)) {
      rest = url.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // The module root itself is not accepted as an exclusion.
  if (rest.empty()) return std::nullopt;
  for (std::string_view tail = rest;;) {
    const auto slash = tail.find('/');
    // For the last segment slash is npos, and substr then takes all that is left; the loop ends
    // only after that segment has been checked.
    const auto segment = tail.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    tail = tail.substr(slash + 1);
  }
  return std::string(rest);
}

// Only the whole string counts, so "$MODULE_DIR$/config" is refused although it starts with an
// accepted form.
bool configuration_iml_module_root_url(std::string_view url) {
  for (std::string_view accepted : {"$MODULE_DIR$", "$MODULE_DIR$/", "file:$MODULE_DIR$", "file:$MODULE_DIR$/",
                                    "file://$MODULE_DIR$", "file://$MODULE_DIR$/"}) {
    if (url == accepted) return true;
  }
  return false;
}

// A path covers itself and everything below it. The slash test keeps to whole segments:
// "config/content" covers "config/content/a" but not "config/content2".
bool rating_directory_is_covered(std::string_view directory, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
    return directory == path ||
           (directory.starts_with(path) && directory.size() > path.size() && directory[path.size()] == '/');
  });
}

Result<RatingLayoutEvidence> inspect_rating_layout(const fs::path& project_root) {
  // The path is examined before it is opened and compared with the descriptor afterwards, so a
  // project root that is a symlink or was swapped in between is refused.
  const auto before = TRY(platform::lstat_path(project_root));
  auto root = TRY(open_absolute_directory_nofollow(project_root));
  const auto opened = TRY(platform::fstat_fd(root.get()));
  if (!S_ISDIR(before.st_mode) || !same(before, opened)) {
    return VelmoraError::message("Fast Server Mode project root changed while rating directories were discovered.");
  }
  Walk walk;
  // Ends up with four entries, from "." to "modules/configuration/config", which form the bottom
  // of the chain for both discovery roots.
  std::vector<RatingDirectoryIdentity> fixed = {identity(".", opened)};
  const fs::path config_folder = project_root / "modules/configuration/config";
  UniqueFd current = std::move(root);
  std::string relative;
  for (const char* name : {"modules", "configuration", "config"}) {
    UniqueFd next(::openat(current.get(), name, kWalkFlags));
    // A missing directory on this fixed path is an error, unlike a missing discovery root further
    // down.
    if (!next) {
      if (errno == ENOTDIR || errno == ELOOP) return fast_mode_path_error(config_folder, errno);
      return IoError::from_errno(errno);
    }
    relative += (relative.empty() ? "" : "/") + std::string(name);
    fixed.push_back(identity(relative, TRY(platform::fstat_fd(next.get()))));
    current = std::move(next);
  }
  for (const auto discovery : kDiscoveryRoots) {
    const std::string below = std::string(discovery.substr(std::string_view("config/").size()));
    const fs::path absolute = project_root / "modules/configuration" / std::string(discovery);
    struct stat st {};
    if (::fstatat(current.get(), below.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A project need not have both discovery roots, and a missing one adds nothing to the
      // findings.
      if (errno == ENOENT) continue;
      return fast_mode_path_error(absolute, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      return VelmoraError::message(fmt::format("Fast Server Mode rating discovery root is a symlink: `{}`",
                                               "modules/configuration/" + std::string(discovery)));
    }
    UniqueFd fd(::openat(current.get(), below.c_str(), kWalkFlags));
    if (!fd) return fast_mode_path_error(absolute, errno);
    const auto root_stat = TRY(platform::fstat_fd(fd.get()));
    if (!same(root_stat, st)) {
      return VelmoraError::message(
          fmt::format("Fast Server Mode rating discovery root changed while it was opened: `{}`",
                      "modules/configuration/" + std::string(discovery)));
    }
    // The chain starts afresh for each root, while the other fields of walk carry on.
    walk.chain = fixed;
    walk.chain.push_back(identity("modules/configuration/" + std::string(discovery), root_stat));
    TRY(walk.directory(fd.get(), std::string(discovery), 0));
  }
  // Sorting names level by level is not the same as sorting full paths: the walk meets "a/x"
  // before "a-b/x", but as strings "a-b/x" comes first because '-' sorts below '/'.
  std::sort(walk.found.begin(), walk.found.end());
  walk.found.erase(std::unique(walk.found.begin(), walk.found.end()), walk.found.end());
  if (walk.found.size() > kMaxRatingDirectories) {
    return gradle_preserved("Fast Server Mode found more than {} rating-resource directories; Gradle was preserved.",
                            std::to_string(kMaxRatingDirectories));
  }
  RatingLayoutEvidence evidence;
  evidence.directories = std::move(walk.found);
  // The map is ordered by path, so the identities come out in a fixed order and can be compared
  // directly.
  for (auto& [path, id] : walk.identities) evidence.identities.push_back(std::move(id));
  const auto iml = TRY(read_optional_project_file(project_root, kConfigurationIml));
  if (!iml) {
    // A missing module file does not fail the inspection. It is kept as a problem, so the file
    // appearing later shows up as a difference.
    evidence.iml_exclusions = ImlProblem{fmt::format("required file `{}` does not exist", kConfigurationIml)};
  } else {
    // The digest covers all bytes of the module file, so an edit that leaves the exclusions as
    // they were still changes the evidence.
    evidence.iml_sha256 = digest::sha256_hex(*iml);
    evidence.iml_exclusions = iml_exclusions(*iml);
  }
  return evidence;
}

// Repeats the full search. A directory recreated under the same name with another inode counts as
// a change, even if the list of paths is the same.
Status revalidate_gradle_rating_layout(const fs::path& project_root, const RatingLayoutEvidence& expected) {
  const auto now = TRY(inspect_rating_layout(project_root));
  if (now != expected) {
    return VelmoraError::message(
        "Fast Server Mode rating-layout evidence changed before the Gradle recipe update; project and provenance bytes "
        "were preserved.");
  }
  return ok();
}

Status revalidate_gradle_rating_layout_for_apply(const fs::path& project_root, const RatingLayoutEvidence& expected) {
  // Two empty layouts could compare equal, so the comparison alone would let an update through
  // without a single rating directory.
  if (expected.directories.empty()) {
    return VelmoraError::message(
        "Fast Server Mode no longer has discovered rating-directory evidence for the Gradle recipe update; project and "
        "provenance bytes were preserved.");
  }
  return revalidate_gradle_rating_layout(project_root, expected);
}

}  // namespace velmora::fast_server_mode_project
