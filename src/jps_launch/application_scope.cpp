/*
 * Finds out whether a run configuration's main class sits on the production or the test side of
 * its module's classpath, by reading the project's XML module models and probing files. resolve
 * turns the class name into relative file paths, builds a name-to-file registry from module_files
 * and drains a stack of module visits; MainClassSearch::module handles one visit and puts
 * dependencies back through queue_module. A hit records just a side, so the verdict is only
 * meaningful once the stack is empty. Path kinds come through the Inputs interface, while model
 * files, archives and JAR listings are read directly.
 */
#include "jps_launch/application_scope.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_launch/build_process_metadata.hpp"
#include "jps_capability/directory_inventory_tree.hpp"
#include "jps_launch/discovery_memo.hpp"
#include "jps_capability/jar_entry.hpp"
#include "jps_launch/metadata_properties.hpp"
#include "jps_launch/model_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace application_scope {
namespace {

// Counts accepted module entries of modules.xml; 4096 pass and the next one fails the whole read.
constexpr std::size_t kMaxModules = 4'096;
// Counts distinct pairs of module and test flag, so a module reached in both ways uses two of the
// 512 places.
constexpr std::size_t kMaxTraversal = 512;

// Invalid stands for content that was read but breaks a rule; unreadable() below stands for a file
// that could not be read or resolved. The class lets a caller tell the two apart without parsing
// the text.
std::unexpected<ModuleFilesFailure> invalid(std::string text) {
  return std::unexpected(ModuleFilesFailure{ModuleFilesFailure::Class::Invalid, std::move(text)});
}
std::unexpected<ModuleFilesFailure> unreadable(const VelmoraError& error) {
  return std::unexpected(ModuleFilesFailure{ModuleFilesFailure::Class::Unreadable, error.text()});
}

}  // namespace

namespace {

// Works in document order and stops at the first bad entry, so the caller gets either the full
// registry or a failure, not a partial list.
std::expected<std::vector<fs::path>, ModuleFilesFailure> read_module_files(const fs::path& project_root) {
  const fs::path modules_xml = project_root / ".idea/modules.xml";
  const auto text = read_bounded_regular_utf8(modules_xml, "IDEA modules.xml");
  if (!text) return unreadable(text.error());
  const auto document = xml_metadata::parse(*text);
  if (!document) return invalid(fmt::format("invalid `{}`: {}", paths::display(modules_xml), document.error().text()));
  // The root text is substituted into the entries below, so its length is bounded first: 16384
  // bytes pass, 16385 do not.
  if (project_root.native().size() >= 16'385) return invalid("IDEA module project root exceeds its byte bound");
  const std::string root_text = text::lossy_utf8(project_root.native());
  module_roots::RootBudget budget;
  std::size_t accepted = 0;
  for (const xml_metadata::Node node : document->root().descendants()) {
    if (!node.is_element() || node.local_name() != "module") continue;
    // Tested before the entry is looked at, so a surplus module is an error instead of being
    // dropped silently.
    if (accepted == kMaxModules) return invalid("IDEA module count exceeds its bound");
    const auto filepath = node.attribute("filepath");
    if (!filepath) return invalid("IDEA module registry entry has no filepath");
    // With the root "/work/app", "$PROJECT_DIR$/core/core.iml" becomes "/work/app/core/core.iml".
    const auto expanded = bounded_model_path_replace(*filepath, "$PROJECT_DIR$", root_text, "IDEA module filepath");
    if (!expanded) return invalid(expanded.error().text());
    // The test covers the whole expanded path, so another macro such as "$MODULE_DIR$" fails here
    // instead of being taken for a directory name.
    if (expanded->find('$') != std::string::npos) return invalid("IDEA module filepath contains an unresolved macro");
    const auto canonical = canonical_file(*expanded, "IDEA module filepath");
    if (!canonical) return unreadable(canonical.error());
    // Compares the canonical path, not the attribute's text, because the text alone does not show
    // where the file really lies.
    if (!path_root_index::lies_under_or_equals(*canonical, project_root)) {
      return invalid(fmt::format("IDEA module `{}` escapes the project", paths::display(*canonical)));
    }
    // Two entries spelled differently count as a repeat when they resolve to the same file. The
    // test has to come before the insert, which would make every path look repeated.
    if (budget.paths().contains(*canonical)) return invalid("IDEA modules.xml repeats a module file");
    if (auto admitted = budget.insert(*canonical, false); !admitted) return invalid(admitted.error().text());
    ++accepted;
  }
  if (accepted == 0) return invalid("IDEA modules.xml does not contain a module");
  return std::vector<fs::path>(budget.paths().begin(), budget.paths().end());
}

}  // namespace

// Only a successful read is kept in the memo. A failure is returned without being stored, so a
// later call reads modules.xml again.
std::expected<std::vector<fs::path>, ModuleFilesFailure> module_files(const fs::path& project_root) {
  constexpr std::string_view kKind = "module files";
  if (auto kept = discovery_memo::find(kKind, project_root)) return std::move(*kept);
  auto files = read_module_files(project_root);
  if (files) discovery_memo::keep(kKind, project_root, *files);
  return files;
}

// A pair is marked visited when it is queued, not when it is processed, so it enters the work list
// at most once and cyclic module dependencies still end. The flag is part of the key: ("core",
// false) and ("core", true) are two separate visits, since their hits count for different sides.
Status queue_module(const std::string& module, bool flag, std::set<TraversalPair>& visited,
                    std::deque<TraversalPair>& work) {
  TraversalPair pair{module, flag};
  if (visited.contains(pair)) return ok();
  // Comes after the repeat check, so a pair that is already known still succeeds when the set is
  // full.
  if (visited.size() >= kMaxTraversal) {
    return VelmoraError::message("Application dependency traversal exceeds the capability bound");
  }
  // The set takes a copy first; the move into the work list then leaves the local pair unusable.
  visited.insert(pair);
  work.push_back(std::move(pair));
  return ok();
}

namespace {

VelmoraError scope_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// Accepts ASCII letters, digits, "_" and "$" only. An empty segment fails, which is what refuses
// "a..Main" and a leading or trailing dot.
bool identity_segment(std::string_view segment) {
  return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
}

bool is_regular(const PathKind& kind) { return std::holds_alternative<PathRegularFile>(kind); }

// Looks at any depth below the scope, not just at direct children.
std::vector<xml_metadata::Node> elements(const xml_metadata::Node& scope, std::string_view name) {
  std::vector<xml_metadata::Node> found;
  for (const xml_metadata::Node node : scope.descendants()) {
    if (node.is_element() && node.has_local_name(name)) found.push_back(node);
  }
  return found;
}

}  // namespace

// For "Main$1" there is no slash, so the package is empty and the class file is "Main$1.class".
// The source name is cut at the first "$", which gives "Main.java" and "Main.gs", because a nested
// class lives in its outer class's source file.
Result<IdeaMainClassIdentity> IdeaMainClassIdentity::parse(std::string_view main_class_name) {
  const std::string unsupported = "selected Application MAIN_CLASS_NAME has an unsupported identity";
  const std::string_view name = text::trim(main_class_name);
  if (name.empty() || name.size() > 1'024 || metadata_properties::contains_control(name)) {
    return scope_failure(unsupported);
  }
  // The exit sits after the segment check so that the text behind the last dot is tested too. For
  // "a.b." the last round starts at 4, finds an empty segment and refuses the name.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (!identity_segment(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return scope_failure(unsupported);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string class_path(name);
  std::replace(class_path.begin(), class_path.end(), '.', '/');
  const std::size_t slash = class_path.rfind('/');
  const std::string package = slash == std::string::npos ? std::string() : class_path.substr(0, slash);
  const std::string simple = slash == std::string::npos ? class_path : class_path.substr(slash + 1);
  // A leading "$" would leave an empty outer name and source candidates such as "a/b/.java".
  if (simple.starts_with('$')) return scope_failure("selected Application MAIN_CLASS_NAME is invalid");
  const std::string outer = simple.substr(0, simple.find('$'));
  // The slash is added only for a real package. "/Main.java" would be an absolute path, and
  // joining it to a source root would discard the root.
  const std::string stem = package.empty() ? outer : package + "/" + outer;
  return IdeaMainClassIdentity{class_path + ".class", {stem + ".java", stem + ".gs"}};
}

// A directory is probed for the class file below it, and a non-empty regular file is searched as
// an archive. The cache key is the archive alone, without class_file, so one cache must serve one
// class only; sharing it between two searches would return answers for the wrong class.
Result<bool> regular_path_contains_main_class(const Inputs& inputs, const fs::path& root, std::string_view class_file,
                                              ArchiveCache& cache) {
  constexpr std::string_view label = "Application classpath root";
  const PathKind kind = TRY(inputs.kind(root, label));
  // A root that does not exist simply holds no class; it is not an error.
  if (std::holds_alternative<PathMissing>(kind)) return false;
  if (std::holds_alternative<PathDirectory>(kind)) {
    return is_regular(TRY(inputs.kind(root / class_file, label)));
  }
  // An empty file does not enter this branch and ends in the unsupported-identity error at the
  // bottom.
  if (const auto* file = std::get_if<PathRegularFile>(&kind); file && file->length > 0) {
    // The canonical path is the cache key, so an archive named by several modules or spellings is
    // opened once.
    const fs::path archive = TRY(canonical_file(root, "Application classpath archive"));
    if (const auto cached = cache.find(archive); cached != cache.end()) return cached->second;
    // Reached only on a cache miss, so archives already answered stay usable when the cache is
    // full.
    if (cache.size() >= MAX_CACHED_ARCHIVES) {
      return scope_failure("Application classpath archive count exceeds the capability bound");
    }
    // TRY leaves the function on failure, so just a definite yes or no is cached.
    const bool holds = TRY(jar_entry::contains(archive, class_file));
    cache.emplace(archive, holds);
    return holds;
  }
  if (std::holds_alternative<PathSymbolicLink>(kind)) {
    return scope_failure(fmt::format("Application classpath root `{}` is a symbolic link", paths::display(root)));
  }
  return scope_failure(
      fmt::format("Application classpath root `{}` has an unsupported identity", paths::display(root)));
}

Result<bool> jar_directory_contains_main_class(const Inputs& inputs, const fs::path& directory, bool recursive,
                                               std::string_view class_file, ArchiveCache& cache) {
  const PathKind kind = TRY(inputs.kind(directory, "Application JAR directory"));
  if (std::holds_alternative<PathMissing>(kind)) return false;
  if (!std::holds_alternative<PathDirectory>(kind)) {
    return scope_failure(
        fmt::format("Application JAR directory `{}` has an unsupported identity", paths::display(directory)));
  }
  // Recursive means at most 32 levels, otherwise only the first. The search ends at the first JAR
  // that holds the class, and later ones are not opened.
  for (const fs::path& jar : TRY(live::collect_jars(directory, recursive ? 32 : 1))) {
    if (TRY(regular_path_contains_main_class(inputs, jar, class_file, cache))) return true;
  }
  return false;
}

namespace live {

// Lists through the canonical directory but returns paths below the directory as the caller
// spelled it. If "/p/lib" resolves to "/data/lib", the entry "/data/lib/x/a.jar" comes back as
// "/p/lib/x/a.jar".
Result<std::vector<fs::path>> collect_jars(const fs::path& directory, std::uint64_t depth) {
  constexpr std::string_view label = "Application JAR directory";
  const fs::path canonical = TRY(canonical_directory(directory, label));
  directory_inventory::tree::TreeBudget budget;
  const auto entries = TRY(directory_inventory::tree::collect_tree(canonical, label, depth, budget));
  // The ordered set makes the result independent of the order in which the tree was listed.
  std::set<fs::path, path_root_index::ComponentLess> jars;
  for (const fs::path& entry : entries) {
    // lstat does not follow links, so a symbolic link named "a.jar" is not a regular file and is
    // skipped below.
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) {
      return scope_failure(
          fmt::format("cannot inspect Application JAR directory entry: {}", IoError::from_errno(errno).text()));
    }
    // The extension match is case-sensitive, so "A.JAR" is passed over, as is a file named just
    // ".jar", which has no extension.
    if (!S_ISREG(status.st_mode) || entry.extension().native() != ".jar" || same_path_components(entry, canonical)) {
      continue;
    }
    if (!path_root_index::lies_under_or_equals(entry, canonical)) {
      return scope_failure("Application JAR inventory escaped its target");
    }
    jars.insert(directory / entry.lexically_relative(canonical));
    if (jars.size() > MAX_DIRECTORY_JARS) {
      return scope_failure("Application JAR directory exceeds the archive-count capability bound");
    }
  }
  // Resolves the directory a second time. If it now leads elsewhere, the collected relative paths
  // would be joined to a directory that was not the one listed.
  if (TRY(canonical_directory(directory, label)) != canonical) {
    return scope_failure("Application JAR directory binding changed during inventory");
  }
  return std::vector<fs::path>(jars.begin(), jars.end());
}

}  // namespace live

namespace {

// One resolution's walk over the selected module and its dependencies.
class MainClassSearch {
 public:
  // Inputs, root and identity are held by reference and the class name as a view, so all four must
  // outlive the search. resolve keeps them alive for its whole loop.
  MainClassSearch(const Inputs& inputs, const fs::path& project_root, const IdeaMainClassIdentity& identity,
                  std::string_view main_class_name)
      : inputs_(inputs), root_(project_root), identity_(identity), main_class_name_(main_class_name) {}

  // Handles one visited pair: source folders first, then compiler outputs, then order entries,
  // which may add work. The test argument says that the module was reached through a test scope,
  // and it turns each hit in this module into a test hit.
  Status module(const std::string& name, const fs::path& module_file, bool test, std::set<TraversalPair>& visited,
                std::deque<TraversalPair>& work, const std::map<std::string, fs::path>& registry) {
    if (!module_file.has_parent_path()) return scope_failure(fmt::format("module `{}` has no parent", name));
    const fs::path directory = module_file.parent_path();
    const std::string text = TRY(read_bounded_regular_utf8(module_file, "Application module model"));
    const auto document = xml_metadata::parse(text);
    if (!document) {
      return scope_failure(fmt::format("invalid `{}`: {}", paths::display(module_file), document.error().text()));
    }
    const xml_metadata::Node top = document->root();
    for (const xml_metadata::Node folder : elements(top, "sourceFolder")) {
      const auto type = folder.attribute("type");
      // Resource folders such as "java-resource" and "java-test-resource" are left out because
      // they hold no source candidates.
      if (type && type->find("resource") != std::string_view::npos) continue;
      const auto test_source = folder.attribute("isTestSource");
      // An absent attribute means production. Any value other than the two exact words is refused,
      // since a wrong guess would put the hit on the wrong side.
      if (test_source && *test_source != "true" && *test_source != "false") {
        return scope_failure(fmt::format("module `{}` has unsupported isTestSource `{}`", name, *test_source));
      }
      const auto url = folder.attribute("url");
      if (!url) return scope_failure(fmt::format("module `{}` has a source folder without URL", name));
      const fs::path source_root = TRY(idea_file_url_path(*url, directory, root_, "module source root"));
      if (!path_root_index::lies_under_or_equals(source_root, root_)) {
        return scope_failure(fmt::format("module `{}` source root escapes the selected project", name));
      }
      count_root();
      // A match for both candidates is harmless, because both insert the same side into the set.
      for (const std::string& candidate : identity_.source_candidates) {
        if (is_regular(TRY(inputs_.kind(source_root / candidate, "module source root")))) {
          found_.insert(test_source == std::optional<std::string_view>("true") || test);
        }
      }
    }
    // Takes both output kinds in one pass. A source and its compiled class on the same side
    // collapse into one entry of found_, so a built project gives the same answer as an unbuilt
    // one.
    for (const xml_metadata::Node node : top.descendants()) {
      if (!node.is_element() || (!node.has_local_name("output") && !node.has_local_name("output-test"))) continue;
      const auto url = node.attribute("url");
      if (!url) return scope_failure(fmt::format("module `{}` has a compiler output without URL", name));
      const fs::path output = TRY(idea_file_url_path(*url, directory, root_, "module output root"));
      if (!path_root_index::lies_under_or_equals(output, root_)) {
        return scope_failure(fmt::format("module `{}` output root escapes the selected project", name));
      }
      count_root();
      if (is_regular(TRY(inputs_.kind(output / identity_.class_file, "module output root")))) {
        found_.insert(test || node.has_local_name("output-test"));
      }
    }
    for (const xml_metadata::Node entry : elements(top, "orderEntry")) {
      const std::string_view type = entry.attribute("type").value_or("");
      if (type == "jdk" || type == "inheritedJdk") {
        // JDK contents are not searched, so a "java." class is refused here instead of being
        // reported as unresolved later.
        if (main_class_name_.starts_with("java.")) {
          return scope_failure("ordinary Application Make cannot prove a JDK-owned MAIN_CLASS_NAME");
        }
      } else if (type == "module") {
        const auto dependency = entry.attribute("module-name");
        if (!dependency || text::trim(*dependency).empty()) {
          return scope_failure(fmt::format("module `{}` has an invalid module dependency", name));
        }
        const auto scope = TRY(parse_idea_module_dependency_scope(entry.attribute("scope"), name));
        // Checked before queueing so that an unknown name is refused while the model is being
        // read. Trimming applies to the emptiness test alone; lookup and queueing use the name as
        // written.
        if (!registry.contains(std::string(*dependency))) {
          return scope_failure(fmt::format("Application dependency module `{}` is unresolved", *dependency));
        }
        // The test flag is inherited. If A depends on B with TEST and B on C with COMPILE, both B
        // and C are queued as test. RUNTIME and PROVIDED count as production.
        TRY(queue_module(std::string(*dependency), scope == IdeaModuleDependencyScope::Test || test, visited, work));
      } else if (type == "library") {
        // A named library ends the whole resolution, even when the class has already been found
        // elsewhere.
        return scope_failure(fmt::format(
            "module `{}` uses a named library that cannot be proven for ordinary Application Make classpath "
            "semantics",
            name));
      } else if (type == "module-library") {
        TRY(module_library(entry, name, directory, test));
      }
      // roots_ adds up over all modules visited by this search, not per module, and is compared
      // after each order entry.
      if (roots_ > MAX_CLASSPATH_ROOTS) {
        return scope_failure("Application classpath root count exceeds the capability bound");
      }
    }
    return ok();
  }

  // Call it after the last module visit. An earlier call could report one side while a waiting
  // module still holds the class on the other.
  Result<bool> verdict() const {
    if (found_.empty()) {
      return scope_failure(
          fmt::format("selected Application MAIN_CLASS_NAME `{}` is unresolved in the exact IntelliJ module classpath",
                      main_class_name_));
    }
    if (found_.size() > 1) {
      return scope_failure(
          fmt::format("selected Application MAIN_CLASS_NAME `{}` is ambiguous between production and test classpaths",
                      main_class_name_));
    }
    return *found_.begin();
  }

 private:
  // Stops at the maximum so that the counter cannot wrap to a small value and slip under the
  // bound.
  void count_root() {
    if (roots_ != UINT64_MAX) ++roots_;
  }

  // The library is on the test side if its own scope is TEST or its module was reached as test.
  // Class roots and JAR directories are both searched, without stopping at the first hit.
  Status module_library(const xml_metadata::Node& entry, const std::string& name, const fs::path& directory,
                        bool module_test) {
    const auto scope = TRY(parse_idea_module_dependency_scope(entry.attribute("scope"), name));
    const bool test = scope == IdeaModuleDependencyScope::Test || module_test;
    for (const xml_metadata::Node classes : elements(entry, "CLASSES")) {
      for (const xml_metadata::Node root : classes.children()) {
        if (!root.is_element() || !root.has_local_name("root")) continue;
        const auto url = root.attribute("url");
        if (!url) return scope_failure(fmt::format("module `{}` has a class root without URL", name));
        const fs::path path = url->starts_with("jar://")
                                  ? TRY(idea_archive_url_path(*url, directory, root_, "module library archive"))
                                  : TRY(idea_file_url_path(*url, directory, root_, "module library class root"));
        count_root();
        if (TRY(regular_path_contains_main_class(inputs_, path, identity_.class_file, cache_))) found_.insert(test);
      }
    }
    for (const xml_metadata::Node jar_directory : elements(entry, "jarDirectory")) {
      const auto url = jar_directory.attribute("url");
      if (!url) return scope_failure(fmt::format("module `{}` has a JAR directory without URL", name));
      const auto recursive = jar_directory.attribute("recursive");
      if (recursive && *recursive != "true" && *recursive != "false") {
        return scope_failure(fmt::format("module `{}` has unsupported jarDirectory recursive `{}`", name, *recursive));
      }
      const fs::path path = TRY(idea_file_url_path(*url, directory, root_, "module library JAR directory"));
      // A JAR directory counts as one root however many JARs it holds; those are bounded by
      // collect_jars and by the archive cache.
      count_root();
      if (TRY(jar_directory_contains_main_class(inputs_, path, recursive == std::optional<std::string_view>("true"),
                                                identity_.class_file, cache_))) {
        found_.insert(test);
      }
    }
    return ok();
  }

  const Inputs& inputs_;
  const fs::path& root_;
  const IdeaMainClassIdentity& identity_;
  std::string_view main_class_name_;
  // The sides on which the class was seen, true for test. Repeated hits on one side collapse, so a
  // size of two means exactly that both sides hold it.
  std::set<bool> found_;
  ArchiveCache cache_;
  std::uint64_t roots_ = 0;
};

}  // namespace

// Both configuration values are checked before any model is read. The result is the side of the
// one classpath that holds the class, and any failed probe ends the resolution.
Result<bool> resolve(const Inputs& inputs, const fs::path& project_root,
                     const project::IdeaRunConfiguration& application) {
  // value_or returns a temporary and trim a view into it, so the text is copied into a string
  // within the same expression.
  const std::string module_name(text::trim(application.module_name.value_or("")));
  if (module_name.empty()) return scope_failure("selected Application has no module for Make classpath resolution");
  if (!application.main_class_name) {
    return scope_failure("selected Application has no MAIN_CLASS_NAME for Make classpath resolution");
  }
  const IdeaMainClassIdentity identity = TRY(IdeaMainClassIdentity::parse(*application.main_class_name));
  const auto files = module_files(project_root);
  if (!files) return scope_failure(files.error().text);
  std::map<std::string, fs::path> registry;
  for (const fs::path& file : *files) {
    std::string name = TRY(idea_module_name(file));
    // Dependencies refer to modules by name, so two files with the same name would make the target
    // of a reference arbitrary.
    if (registry.contains(name)) {
      return scope_failure(fmt::format("IntelliJ module registry repeats module identity `{}`", name));
    }
    registry.emplace(std::move(name), file);
  }
  if (!registry.contains(module_name)) {
    return scope_failure(
        fmt::format("selected Application module `{}` is absent from the IntelliJ model", module_name));
  }
  std::set<TraversalPair> visited;
  std::deque<TraversalPair> work;
  // The selected module itself starts on the production side; only a TEST dependency sets the
  // flag.
  TRY(queue_module(module_name, false, visited, work));
  MainClassSearch search(inputs, project_root, identity, *application.main_class_name);
  while (!work.empty()) {
    // Copied before pop_back destroys the element. Taking the back makes the walk depth-first; the
    // order does not change a successful verdict, because hits are gathered in a set.
    const TraversalPair pair = work.back();
    work.pop_back();
    const auto found = registry.find(pair.first);
    if (found == registry.end()) {
      return scope_failure(fmt::format("Application dependency module `{}` is unresolved", pair.first));
    }
    TRY(search.module(pair.first, found->second, pair.second, visited, work, registry));
  }
  return search.verdict();
}

}  // namespace application_scope

Result<IdeaModuleDependencyScope> parse_idea_module_dependency_scope(const std::optional<std::string_view>& scope,
                                                                     std::string_view module) {
  // Absence is tested first, which makes the dereferences in the following lines valid.
  if (!scope || *scope == "COMPILE") return IdeaModuleDependencyScope::Compile;
  if (*scope == "TEST") return IdeaModuleDependencyScope::Test;
  if (*scope == "RUNTIME") return IdeaModuleDependencyScope::Runtime;
  if (*scope == "PROVIDED") return IdeaModuleDependencyScope::Provided;
  return VelmoraError::message(
      fmt::format("IntelliJ module `{}` has unsupported dependency scope `{}`", module, *scope));
}

namespace build_process_metadata {

// Uses lstat, so a symbolic link is reported as a link and not as its target.
// regular_path_contains_main_class relies on this to refuse linked roots.
Result<application_scope::PathKind> LiveInputs::kind(const fs::path& path, std::string_view label) const {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // Only ENOENT means missing. Other failures, such as a denied directory or a parent that is a
    // regular file (ENOTDIR), stay errors and are not read as "class not there".
    if (errno == ENOENT) return application_scope::PathKind(application_scope::PathMissing{});
    return VelmoraError::message(
        fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), IoError::from_errno(errno).text()));
  }
  if (S_ISDIR(status.st_mode)) return application_scope::PathKind(application_scope::PathDirectory{});
  if (S_ISREG(status.st_mode)) {
    // The length lets the archive search tell an empty file from one worth opening.
    return application_scope::PathKind(application_scope::PathRegularFile{static_cast<std::uint64_t>(status.st_size)});
  }
  if (S_ISLNK(status.st_mode)) return application_scope::PathKind(application_scope::PathSymbolicLink{});
  return application_scope::PathKind(application_scope::PathOther{});
}

}  // namespace build_process_metadata
}  // namespace velmora::headless_jps
