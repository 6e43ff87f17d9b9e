/*
 * Turns IntelliJ project metadata into an ordered production classpath. read_project_library_index
 * first maps library names to the files declaring them; the resolver then walks the module files
 * depth first, adding each module's output before its dependencies. Libraries met on the way are
 * looked up through that index or read inline, then expanded into JARs and directories. Each path
 * ends up in push_entry, which drops repeats and enforces the size limits. An unknown scope, entry
 * type or library level stops the resolution, as a silently shortened classpath would show only
 * once the program runs.
 */
#include "intellij_application_launcher/runtime_classpath.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "paths/display.hpp"

namespace velmora::intellij_application_launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLibraryFileBound = 4'194'304;
constexpr std::size_t kLibraryNameLimit = 8192;
constexpr std::size_t kLibraryDirectoryEntryLimit = 16384;
constexpr std::size_t kClasspathEntryLimit = 8192;
constexpr std::size_t kClasspathLengthLimit = 524'288;
constexpr std::size_t kJarDirectoryVisitLimit = 65536;
constexpr std::size_t kJarDirectoryJarLimit = 4096;

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

Result<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return canonical;
}

// A regular file reached without a final link, canonicalised.
Result<fs::path> canonical_regular_file(const fs::path& path, std::string_view label) {
  struct stat st {};
  // Missing and non-regular paths share this message. Linked parent directories are allowed and
  // get resolved, so the result may lie outside the directory it was found in.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(fmt::format("{} `{}` is not a regular non-symlink file", label, paths::display(path)));
  }
  return canonical_of(path);
}

Result<xml_metadata::Document> read_library_file(const fs::path& path) {
  const std::string text = TRY(read_bounded_regular_utf8(path, kLibraryFileBound, "IntelliJ project library"));
  auto document = xml_metadata::parse(text);
  if (!document) return document.error().to_velmora_error();
  return std::move(*document);
}

std::vector<xml_metadata::Node> child_elements(const xml_metadata::Node& node, std::string_view name) {
  std::vector<xml_metadata::Node> out;
  for (const xml_metadata::Node child : node.children()) {
    if (child.has_local_name(name)) out.push_back(child);
  }
  return out;
}

// The JARs of a library JAR directory, sorted by path.
Result<std::vector<fs::path>> jars_of_directory(const fs::path& directory, bool recursive) {
  std::vector<fs::path> jars;
  std::size_t visited = 0;
  std::error_code ec;
  const auto options = fs::directory_options::none;
  const auto visit = [&](const fs::directory_entry& entry) -> Status {
    // Counts everything met, directories and other files included, so a huge tree without a single
    // JAR is bounded too.
    if (++visited > kJarDirectoryVisitLimit)
      return fail("IntelliJ library JAR directory exceeds the traversal safety bound");
    std::error_code status_error;
    const fs::file_status status = entry.symlink_status(status_error);
    if (status_error) return IoError::from_errno(status_error.value());
    if (fs::is_symlink(status)) {
      return fail(fmt::format("IntelliJ library JAR directory contains symlink `{}`", paths::display(entry.path())));
    }
    if (fs::is_regular_file(status) && entry.path().extension() == ".jar") {
      jars.push_back(TRY(canonical_regular_file(entry.path(), "directory library JAR")));
      if (jars.size() > kJarDirectoryJarLimit) {
        return fail("IntelliJ library JAR directory exceeds the classpath safety bound");
      }
    }
    return ok();
  };
  const auto walk_failed = [&](const std::error_code& error) {
    return fail(fmt::format("cannot enumerate IntelliJ library JAR directory `{}`: {}", paths::display(directory),
                            IoError::from_errno(error.value()).text()));
  };
  if (recursive) {
    fs::recursive_directory_iterator it(directory, options, ec), end;
    if (ec) return walk_failed(ec);
    // On an error, increment(ec) also turns the iterator into the end iterator, so the loop just
    // finishes; the check behind it tells a failed walk from a completed one.
    for (; it != end; it.increment(ec)) {
      if (ec) return walk_failed(ec);
      TRY(visit(*it));
    }
    if (ec) return walk_failed(ec);
  } else {
    fs::directory_iterator it(directory, options, ec), end;
    if (ec) return walk_failed(ec);
    for (; it != end; it.increment(ec)) {
      if (ec) return walk_failed(ec);
      TRY(visit(*it));
    }
    if (ec) return walk_failed(ec);
  }
  // Directory order is unspecified, and classpath order decides which copy of a class the JVM
  // loads, so sorting makes the result repeatable. Paths compare by component: `/lib/a/z.jar`
  // comes before `/lib/a.jar`, since `a` sorts before `a.jar`.
  std::sort(jars.begin(), jars.end());
  return jars;
}

}  // namespace

Result<ProjectLibraryIndex> read_project_library_index(const fs::path& root) {
  ProjectLibraryIndex index;
  const fs::path directory = root / ".idea/libraries";
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    // A project without this directory simply has no shared libraries; the empty index leads to an
    // error only when a module names one.
    if (errno == ENOENT) return index;
    return IoError::last();
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(
        fmt::format("IntelliJ project library directory `{}` is not a regular directory", paths::display(directory)));
  }
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
    if (files.size() > kLibraryDirectoryEntryLimit) {
      return fail("IntelliJ project library directory exceeds the traversal safety bound");
    }
  }
  if (ec) return IoError::from_errno(ec.value());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    if (file.extension() != ".xml") continue;
    const fs::path canonical = TRY(canonical_regular_file(file, "IntelliJ project library file"));
    // `root` has to be canonical for this comparison. It catches a linked `.idea` that leads out
    // of the project, which the lstat on the last component does not see.
    if (!lies_inside(canonical, root)) {
      return fail(fmt::format("IntelliJ project library `{}` escapes the project", paths::display(canonical)));
    }
    const xml_metadata::Document document = TRY(read_library_file(canonical));
    for (const xml_metadata::Node node : document.root().descendants()) {
      if (!node.has_local_name("library")) continue;
      const std::string name = TRY(required_attribute(node, "name", "project library"));
      // Names must be unique over all files together, so a module's reference cannot depend on
      // which file is read first.
      if (!index.emplace(name, canonical).second) {
        return fail(fmt::format("IntelliJ project library `{}` is declared more than once", name));
      }
      if (index.size() > kLibraryNameLimit) return fail("IntelliJ project library model exceeds the safety bound");
    }
  }
  return index;
}

Status RuntimeClasspathResolver::push_entry(const fs::path& path) {
  // Paths count as repeats only when they are equal as given, so callers pass canonical ones. The
  // first occurrence keeps its place, and a repeat succeeds even when the limits are used up.
  if (seen_.contains(path)) return ok();
  // One more byte per path stands for the separator: two 8-byte paths count as 18. Once above the
  // limit the sum stays there, so each later new path fails too and the sum cannot overflow.
  length_ = length_ > kClasspathLengthLimit ? length_ : length_ + path.native().size() + 1;
  if (length_ > kClasspathLengthLimit || entries_.size() >= kClasspathEntryLimit) {
    return fail("selected IntelliJ Application runtime classpath exceeds the safety bound");
  }
  seen_.insert(path);
  entries_.push_back(path);
  return ok();
}

Status RuntimeClasspathResolver::append_module(std::string_view name) {
  TRY(require_supported_module_name(name));
  const std::string module(name);
  // Two sets tell a shared dependency from a cycle. If A needs B and C and both need D, the second
  // visit finds D in done_ and adds nothing. If A needs B and B needs A, the second visit finds A
  // still in in_progress_ and fails.
  if (done_.contains(module)) return ok();
  if (!in_progress_.insert(module).second) {
    return fail(fmt::format("cyclic IntelliJ runtime module dependency includes `{}`", name));
  }
  const auto registered = registry_.find(module);
  if (registered == registry_.end()) {
    return fail(fmt::format("IntelliJ runtime module dependency `{}` is not declared by .idea/modules.xml", name));
  }
  const fs::path& module_file = registered->second;
  const xml_metadata::Document document = TRY(read_module_model(module_file));
  std::optional<xml_metadata::Node> manager;
  std::size_t managers = 0;
  for (const xml_metadata::Node node : document.root().descendants()) {
    if (node.has_local_name("component") &&
        node.attribute("name") == std::optional<std::string_view>("NewModuleRootManager")) {
      manager = node;
      ++managers;
    }
  }
  if (managers != 1)
    return fail(fmt::format("IntelliJ module `{}` must contain exactly one NewModuleRootManager", name));
  if (!module_file.has_parent_path()) {
    return fail(fmt::format("IntelliJ module file `{}` has no parent directory", paths::display(module_file)));
  }
  const fs::path module_dir = module_file.parent_path();
  const auto outputs = child_elements(*manager, "output");
  if (outputs.size() != 1)
    return fail(fmt::format("IntelliJ module `{}` must declare exactly one production output", name));
  const std::string output_url = TRY(required_attribute(outputs.front(), "url", "module production output"));
  const fs::path output = TRY(resolve_class_root(output_url, project_root_, module_dir, "module production output"));
  // The module's own classes go ahead of its dependencies, so they win when a library holds a
  // class of the same name.
  TRY(push_entry(TRY(canonical_directory(output, "module production output"))));
  for (const xml_metadata::Node entry : child_elements(*manager, "orderEntry")) {
    // A missing scope counts as COMPILE. Scope is tested before type, so a TEST entry is skipped
    // whatever it refers to, and an unknown scope fails even on an entry that would add nothing.
    const std::string scope(entry.attribute("scope").value_or("COMPILE"));
    if (scope == "PROVIDED" || scope == "TEST") continue;
    if (scope != "COMPILE" && scope != "RUNTIME") {
      return fail(fmt::format("IntelliJ module `{}` uses unsupported runtime scope `{}`", name, scope));
    }
    const std::string type = TRY(required_attribute(entry, "type", "module order entry"));
    // Neither sources nor the JDK belong on the classpath: the module's output holds the compiled
    // classes, and `java` brings its own library.
    if (type == "sourceFolder" || type == "jdk" || type == "inheritedJdk") continue;
    if (type == "module") {
      TRY(append_module(TRY(required_attribute(entry, "module-name", "runtime module dependency"))));
    } else if (type == "library") {
      const std::string level(entry.attribute("level").value_or("project"));
      if (level != "project") {
        return fail(fmt::format("IntelliJ module `{}` references unsupported `{}` library level", name, level));
      }
      const std::string library = TRY(required_attribute(entry, "name", "project library dependency"));
      const auto indexed = libraries_.find(library);
      if (indexed == libraries_.end()) {
        return fail(fmt::format("IntelliJ project library `{}` is not uniquely declared", library));
      }
      // The index keeps only the path, so the file is parsed again for each reference, and the
      // library is counted anew in case the file has changed since it was indexed.
      const xml_metadata::Document library_document = TRY(read_library_file(indexed->second));
      std::optional<xml_metadata::Node> found;
      std::size_t matches = 0;
      for (const xml_metadata::Node node : library_document.root().descendants()) {
        if (node.has_local_name("library") && node.attribute("name") == std::optional<std::string_view>(library)) {
          found = node;
          ++matches;
        }
      }
      if (matches != 1) {
        return fail(
            fmt::format("IntelliJ project library `{}` is ambiguous in {}", library, paths::display(indexed->second)));
      }
      TRY(append_library(*found, module_dir));
    } else if (type == "module-library") {
      const auto libraries = child_elements(entry, "library");
      if (libraries.size() != 1) {
        return fail(fmt::format("IntelliJ module `{}` module-library entry must contain exactly one library", name));
      }
      TRY(append_library(libraries.front(), module_dir));
    } else {
      return fail(fmt::format("IntelliJ module `{}` contains unsupported runtime order entry `{}`", name, type));
    }
  }
  // Reached only on success. After a failure the module stays in in_progress_, so a second try on
  // the same resolver would report a cycle; start again with a new one.
  in_progress_.erase(module);
  done_.insert(module);
  return ok();
}

Status RuntimeClasspathResolver::append_library(const xml_metadata::Node& library, const fs::path& module_dir) {
  const auto classes = child_elements(library, "CLASSES");
  if (classes.size() != 1) return fail("IntelliJ runtime library must contain exactly one CLASSES section");
  // Maps the URL text to the recursive flag. The whole library is searched and not only CLASSES,
  // since IntelliJ writes jarDirectory beside that section.
  std::map<std::string, bool> jar_directories;
  for (const xml_metadata::Node node : library.descendants()) {
    if (!node.has_local_name("jarDirectory")) continue;
    const std::string url = TRY(required_attribute(node, "url", "jarDirectory"));
    const std::string recursive(node.attribute("recursive").value_or("false"));
    if (recursive != "true" && recursive != "false") {
      return fail(fmt::format("IntelliJ jarDirectory has invalid recursive value `{}`", recursive));
    }
    if (!jar_directories.emplace(url, recursive == "true").second) {
      return fail(fmt::format("IntelliJ runtime library repeats jarDirectory `{}`", url));
    }
  }
  for (const xml_metadata::Node root : classes.front().descendants()) {
    if (!root.has_local_name("root")) continue;
    const std::string url = TRY(required_attribute(root, "url", "library class root"));
    const fs::path path = TRY(resolve_class_root(url, project_root_, module_dir, "library class root"));
    if (const auto directory = jar_directories.find(url); directory != jar_directories.end()) {
      const fs::path canonical = TRY(canonical_directory(path, "library JAR directory"));
      for (const fs::path& jar : TRY(jars_of_directory(canonical, directory->second))) TRY(push_entry(jar));
    } else if (url.starts_with("jar://")) {
      TRY(push_entry(TRY(canonical_regular_file(path, "library JAR"))));
    } else {
      TRY(push_entry(TRY(canonical_directory(path, "library class directory"))));
    }
  }
  return ok();
}

}  // namespace velmora::intellij_application_launcher
