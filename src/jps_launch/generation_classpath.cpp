/*
 * Collects the class path roots named by a project's model files into one manifest. Library files
 * are read first into a table, because module order entries refer to libraries by level and name;
 * modules and annotation processor paths then turn URLs into checked paths, and the project-local
 * subset is computed last from the finished lists. The manifest sets are sorted and free of
 * duplicates, so the result does not depend on which module names a root first. Separate budgets
 * bound the library table and the manifest. An unknown name, macro, URL form or entry type stops
 * the resolution with an error and is not skipped.
 */
#include "jps_launch/generation_classpath.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_launch/build_process_metadata.hpp"
#include "jps_launch/classpath_roots.hpp"
#include "jps_launch/discovery_memo.hpp"
#include "jps_launch/model_paths.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::headless_jps::generation_classpath {
namespace fs = std::filesystem;

namespace {

using path_root_index::ComponentLess;
using xml_metadata::Node;

VelmoraError failure(std::string text) { return VelmoraError::message(std::move(text)); }

constexpr std::string_view kGraphBound = "generation metadata graph exceeds its retained entry/text bound";

// Entries and text bytes retained while a model graph is read.
class Budget {
 public:
  // The byte test subtracts instead of adding, which cannot wrap because bytes_ never exceeds its
  // maximum. A refused charge changes neither counter.
  Status charge(std::uint64_t bytes) {
    if (entries_ + 1 >= MAX_BUDGET_ENTRIES || bytes > MAX_BUDGET_BYTES - bytes_)
      return failure(std::string(kGraphBound));
    ++entries_;
    bytes_ += bytes;
    return ok();
  }

 private:
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

struct JarDirectoryLess {
  // Orders by path and then puts the non-recursive form before the recursive one. Equal paths with
  // different flags are thus two distinct items, and both are kept.
  bool operator()(const GenerationJarDirectory& a, const GenerationJarDirectory& b) const {
    if (path_root_index::component_less(a.path, b.path)) return true;
    if (path_root_index::component_less(b.path, a.path)) return false;
    return !a.recursive && b.recursive;
  }
};

// The manifest's sets; an item already present is accepted without charge.
class ManifestBuilder {
 public:
  Status archive(fs::path path) { return retain(archives_, std::move(path)); }
  Status directory(fs::path path) { return retain(directories_, std::move(path)); }
  Status absent(fs::path path) { return retain(absent_, std::move(path)); }
  Status sdk_home(fs::path path) { return retain(sdk_homes_, std::move(path)); }
  // The flag is part of the item, so listing `/lib` in both modes stores and charges it twice.
  Status jar_directory(fs::path path, bool recursive) {
    GenerationJarDirectory item{std::move(path), recursive};
    if (jar_directories_.contains(item)) return ok();
    TRY(budget_.charge(item.path.native().size()));
    jar_directories_.insert(std::move(item));
    return ok();
  }
  Status jrt(std::string text) {
    if (jrt_.contains(text)) return ok();
    TRY(budget_.charge(text.size()));
    jrt_.insert(std::move(text));
    return ok();
  }
  // Callable only on a builder that is given up. The sets are iterated in order, so each list
  // comes out sorted. The project-local roots stay empty here, since they depend on the module
  // roots.
  GenerationClasspathManifest finish() && {
    GenerationClasspathManifest manifest;
    manifest.archives.assign(archives_.begin(), archives_.end());
    manifest.directories.assign(directories_.begin(), directories_.end());
    manifest.absent_roots.assign(absent_.begin(), absent_.end());
    manifest.jar_directories.assign(jar_directories_.begin(), jar_directories_.end());
    manifest.jrt_roots.assign(jrt_.begin(), jrt_.end());
    manifest.sdk_homes.assign(sdk_homes_.begin(), sdk_homes_.end());
    return manifest;
  }

 private:
  using PathSet = std::set<fs::path, ComponentLess>;
  // Membership is tested before the charge, so a library used by 50 modules costs as much as one
  // used once. Insertion follows the charge, so the set never grows past the budget.
  Status retain(PathSet& set, fs::path path) {
    if (set.contains(path)) return ok();
    TRY(budget_.charge(path.native().size()));
    set.insert(std::move(path));
    return ok();
  }
  Budget budget_;
  PathSet archives_, directories_, absent_, sdk_homes_;
  std::set<GenerationJarDirectory, JarDirectoryLess> jar_directories_;
  std::set<std::string> jrt_;
};

// Holds URLs as written in the model. They cannot be expanded at load time, because `$MODULE_DIR$`
// depends on the module that uses the library.
struct LibraryDefinition {
  std::vector<std::string> class_roots;
  std::vector<std::pair<std::string, bool>> jar_directories;
};
using LibraryTable = std::map<std::pair<std::string, std::string>, LibraryDefinition>;

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// Searches the whole subtree, not just the direct children, and compares local names only.
std::vector<Node> elements_named(const Node& scope, std::string_view name) {
  std::vector<Node> found;
  for (const Node node : scope.descendants()) {
    if (node.is_element() && node.has_local_name(name)) found.push_back(node);
  }
  return found;
}

// The "recursive" attribute: false when absent.
std::optional<bool> recursive_flag(const Node& element, std::string& invalid) {
  // Gives three outcomes: a flag, false for a missing attribute, or none for any other text. In
  // the last case, such as `TRUE` or `1`, the text is handed back for the caller's message.
  const auto value = element.attribute("recursive");
  if (!value) return false;
  if (*value == "true") return true;
  if (*value == "false") return false;
  invalid = std::string(*value);
  return std::nullopt;
}

// Serves one resolution: run moves the builder's content out. It holds references to the inputs
// and the context, which must outlive it.
class Resolver {
 public:
  Resolver(Inputs& inputs, const GenerationClasspathContext& context) : inputs_(inputs), context_(context) {}

  // The order is required. Both library levels must be in the table before modules look names up,
  // and the builder must be finished before the project-local roots are picked from its lists.
  Result<GenerationClasspathManifest> run() {
    TRY(project_libraries());
    TRY(application_libraries());
    TRY(module_order_entries());
    TRY(processor_paths());
    GenerationClasspathManifest manifest = std::move(builder_).finish();
    TRY(project_local_roots(manifest));
    return manifest;
  }

 private:
  // Expands the macros one after another and then insists on an absolute path. With the module
  // directory `/p/m`, `$MODULE_DIR$/lib/a.jar` becomes `/p/m/lib/a.jar`.
  Result<fs::path> render(std::string_view text, const fs::path& module_directory, std::string_view label) const {
    std::string expanded = TRY(bounded_model_path_replace_path(text, "$MODULE_DIR$", module_directory, label));
    expanded = TRY(bounded_model_path_replace_path(expanded, "$PROJECT_DIR$", context_.project_root, label));
    expanded = TRY(bounded_model_path_replace_path(expanded, "$APPLICATION_HOME_DIR$", context_.ide_home, label));
    // The user's home is looked up only when the text needs it, so a lookup that fails does not
    // affect other paths.
    if (expanded.find("$USER_HOME$") != std::string::npos) {
      const fs::path home = TRY(effective_user_home());
      expanded = TRY(bounded_model_path_replace_path(expanded, "$USER_HOME$", home, label));
    }
    // Any `$` that remains counts as an unknown macro, including one that belongs to a file name.
    // Failing here keeps a half-expanded text from being taken for a real path.
    if (expanded.find('$') != std::string::npos) {
      return failure(fmt::format("{} contains an unresolved path macro", label));
    }
    const fs::path path(expanded);
    if (!path.is_absolute()) return failure(fmt::format("{} is not absolute", label));
    return normalize_absolute_path(path);
  }

  Status add_url(std::string_view url, const fs::path& module_directory, std::string_view label) {
    const std::string unsupported = fmt::format("{} uses an unsupported classpath URL", label);
    if (url.size() < 6) return failure(unsupported);
    if (url.starts_with("jar://") && url.ends_with("!/") && url.size() >= 8) {
      const fs::path path = TRY(render(url.substr(6, url.size() - 8), module_directory, label));
      return builder_.archive(TRY(inputs_.inspect_archive(path, label)));
    }
    if (url.starts_with("file://")) {
      const fs::path path = TRY(render(url.substr(7), module_directory, label));
      const auto kind = TRY(inputs_.kind(path, label));
      // A missing root is recorded, not dropped, so the fingerprint can state its absence and
      // notice when it appears.
      if (std::holds_alternative<application_scope::PathMissing>(kind)) {
        TRY(validate_absent_generation_classpath_root(path, label));
        return builder_.absent(path);
      }
      if (std::holds_alternative<application_scope::PathDirectory>(kind)) {
        return builder_.directory(TRY(inputs_.generation_directory(path, label)));
      }
      if (std::holds_alternative<application_scope::PathRegularFile>(kind)) {
        return builder_.archive(TRY(inputs_.inspect_archive(path, label)));
      }
      if (std::holds_alternative<application_scope::PathSymbolicLink>(kind)) {
        return failure(fmt::format("{} `{}` is a symbolic link", label, paths::display(path)));
      }
      return failure(fmt::format("{} `{}` has an unsupported filesystem identity", label, paths::display(path)));
    }
    if (url.starts_with("jrt://")) {
      const std::size_t separator = url.find("!/", 6);
      if (separator == std::string_view::npos) return failure(fmt::format("{} uses a malformed jrt URL", label));
      const std::string_view module = url.substr(separator + 2);
      if (!is_manifest_safe_name(module)) return failure(fmt::format("{} uses an invalid jrt module identity", label));
      const fs::path home = TRY(render(url.substr(6, separator - 6), module_directory, label));
      const fs::path proved = TRY(inputs_.generation_directory(home, label));
      // The URL is rebuilt from the proved home, so a spelling with macros and one without become
      // a single entry. The fingerprint step parses this same form again.
      return builder_.jrt(fmt::format("jrt://{}!/{}", text::lossy_utf8(proved.native()), module));
    }
    return failure(unsupported);
  }

  // A project without a library directory is valid and adds nothing. Otherwise the listing carries
  // the directory's revision, which is compared again once the files are read.
  Status project_libraries() {
    const fs::path directory = context_.project_root / ".idea/libraries";
    const auto listed = TRY(inputs_.library_files(directory));
    if (!listed) return ok();
    // Checked here as well as in LiveInputs, so the bound holds whichever inputs are passed in.
    if (listed->entries.size() > MAX_LIBRARY_FILES) {
      return failure("generation library directory exceeds its entry bound");
    }
    std::uint64_t bytes = 0;
    std::vector<fs::path> files;
    for (const fs::path& entry : listed->entries) {
      // Every name counts towards the bound, including files that are not XML and will not be
      // read.
      bytes += entry.native().size();
      if (bytes > MAX_BUDGET_BYTES) return failure(std::string(kGraphBound));
      if (entry.extension().native() == ".xml") files.push_back(entry);
    }
    // Sorting makes the load order, and so the first error reported, independent of the
    // directory's listing order.
    std::sort(files.begin(), files.end(), ComponentLess{});
    for (const fs::path& file : files) TRY(load_library_file(file, "project"));
    // A library file added or removed while the others were being read leaves the table
    // incomplete; the changed revision reveals that.
    return validate_stable_fingerprint_directory_revision(directory, "IntelliJ project-library directory",
                                                          listed->revision);
  }

  // The application table is optional. Without it, only a module that names an application-level
  // library fails, later in named_library.
  Status application_libraries() {
    const fs::path file = context_.options_directory / "applicationLibraries.xml";
    const auto kind = TRY(inputs_.kind(file, "application libraries"));
    if (std::holds_alternative<application_scope::PathMissing>(kind)) return ok();
    return load_library_file(file, "application");
  }

  // Parses one model file and adds its libraries under the given level. Nothing is inspected on
  // disk yet, so a library no module uses may point to paths that do not exist.
  Status load_library_file(const fs::path& path, std::string_view level) {
    const std::string text = TRY(read_bounded_regular_utf8(path, "IntelliJ library model"));
    const auto document = xml_metadata::parse(text);
    if (!document) {
      return failure(
          fmt::format("invalid IntelliJ library model `{}`: {}", paths::display(path), document.error().text()));
    }
    for (const Node library : elements_named(document->root(), "library")) {
      const auto name = library.attribute("name");
      if (!name || is_blank(*name) || name->size() > 512) return failure("IntelliJ library has an invalid name");
      // Text is charged before it is copied, which keeps the table within its budget at every
      // moment.
      TRY(library_budget_.charge(level.size() + name->size()));
      LibraryDefinition definition;
      // Only roots below CLASSES are taken; source and documentation roots do not belong on a
      // class path.
      for (const Node classes : elements_named(library, "CLASSES")) {
        for (const Node root : elements_named(classes, "root")) {
          const auto url = root.attribute("url");
          if (!url) return failure("IntelliJ library class root has no URL");
          TRY(library_budget_.charge(url->size()));
          definition.class_roots.emplace_back(*url);
        }
      }
      for (const Node jar_directory : elements_named(library, "jarDirectory")) {
        const auto url = jar_directory.attribute("url");
        if (!url) return failure("IntelliJ library JAR directory has no URL");
        std::string invalid;
        const auto recursive = recursive_flag(jar_directory, invalid);
        if (!recursive) {
          return failure(fmt::format("IntelliJ library JAR directory has invalid recursive value `{}`", invalid));
        }
        TRY(library_budget_.charge(url->size()));
        definition.jar_directories.emplace_back(std::string(*url), *recursive);
      }
      // The key is level and name, so `junit` may exist once per level. A second one at the same
      // level is refused, since choosing either would be a guess.
      if (!libraries_.emplace(std::pair(std::string(level), std::string(*name)), std::move(definition)).second) {
        return failure(fmt::format("IntelliJ library `{}` at level `{}` is ambiguous", *name, level));
      }
    }
    return ok();
  }

  // Visits every module file and handles each order entry by its type. Errors of the two discovery
  // helpers are turned into this file's own error type.
  Status module_order_entries() {
    auto modules = application_scope::module_files(context_.project_root);
    if (!modules) return failure(modules.error().text);
    for (const fs::path& module_file : *modules) {
      // The parent replaces `$MODULE_DIR$` in the module's URLs. A root path is its own parent,
      // hence the second test.
      if (!module_file.has_parent_path() || module_file.parent_path() == module_file) {
        return failure("IntelliJ module file has no parent");
      }
      const fs::path module_directory = module_file.parent_path();
      const auto kept = discovery_memo::module_document(module_file, "IntelliJ module classpath model");
      if (!kept) {
        if (kept.error().unreadable) return failure(kept.error().text);
        return failure(fmt::format("invalid `{}`: {}", paths::display(module_file), kept.error().text));
      }
      // The pointer is borrowed from `kept`, which must stay alive as long as the document and its
      // nodes are used.
      const xml_metadata::Document* document = kept->get();
      for (const Node entry : elements_named(document->root(), "orderEntry")) {
        const auto type = entry.attribute("type");
        // An entry without a type is skipped, whereas one with an unknown type is refused below.
        if (!type) continue;
        if (*type == "jdk") {
          const auto name = entry.attribute("jdkName");
          if (!name || is_blank(*name)) return failure("module-specific JDK entry has no jdkName");
          TRY(builder_.sdk_home(TRY(kept_sdk_home(*name))));
        } else if (*type == "inheritedJdk") {
          // The project SDK is resolved at the first module that inherits it and then reused. A
          // project whose modules all name their own SDK never needs it.
          if (!project_sdk_home_) project_sdk_home_ = TRY(project_sdk_home());
          TRY(builder_.sdk_home(*project_sdk_home_));
        } else if (*type == "library") {
          TRY(named_library(entry, module_directory));
        } else if (*type == "module-library") {
          TRY(module_library(entry, module_directory));
        } else if (*type != "module" && *type != "sourceFolder") {
          // The types `module` and `sourceFolder` pass without adding anything: each module file
          // gets its own turn in the outer loop. Any other type could hide a class path root, so
          // it ends the resolution.
          return failure(fmt::format("IntelliJ module classpath uses unsupported orderEntry type `{}`", *type));
        }
      }
    }
    return ok();
  }

  // Looks the library up in the table loaded earlier. A missing level means `project`, and levels
  // other than the two loaded ones cannot be resolved.
  Status named_library(const Node& entry, const fs::path& module_directory) {
    const auto name = entry.attribute("name");
    if (!name || is_blank(*name)) return failure("named IntelliJ library has no name");
    const std::string level(entry.attribute("level").value_or("project"));
    if (level != "project" && level != "application") {
      return failure(fmt::format("named IntelliJ library `{}` has unsupported level `{}`", *name, level));
    }
    const auto found = libraries_.find(std::pair(level, std::string(*name)));
    if (found == libraries_.end()) {
      return failure(fmt::format("named IntelliJ library `{}` at level `{}` is unresolved", *name, level));
    }
    constexpr std::string_view label = "named IntelliJ library";
    // Expansion uses the module that names the library, so one library with `$MODULE_DIR$` can
    // give different paths in two modules.
    for (const std::string& url : found->second.class_roots) TRY(add_url(url, module_directory, label));
    for (const auto& [url, recursive] : found->second.jar_directories) {
      if (!url.starts_with("file://")) return failure(fmt::format("{} JAR directory uses an unsupported URL", label));
      const fs::path path = TRY(render(std::string_view(url).substr(7), module_directory, label));
      // Called for its failure alone, and the revision is dropped. Unlike a class root, a JAR
      // directory has no branch that would record it as absent.
      TRY(stable_fingerprint_directory_revision(path, label));
      TRY(builder_.jar_directory(path, recursive));
    }
    return ok();
  }

  // Handles a library written inside the module file itself. It has no name to look up and skips
  // the table, so its paths are charged only to the manifest's budget.
  Status module_library(const Node& entry, const fs::path& module_directory) {
    for (const Node library : elements_named(entry, "library")) {
      for (const Node classes : elements_named(library, "CLASSES")) {
        for (const Node root : elements_named(classes, "root")) {
          const auto url = root.attribute("url");
          if (!url) return failure("module-library class root has no URL");
          TRY(add_url(*url, module_directory, "module-library class root"));
        }
      }
    }
    constexpr std::string_view label = "module-library JAR directory";
    // Searches from the entry, so JAR directories are found wherever they stand below it. They
    // pass through the inputs before they reach the manifest.
    for (const Node jar_directory : elements_named(entry, "jarDirectory")) {
      const auto url = jar_directory.attribute("url");
      if (!url) return failure(fmt::format("{} has no URL", label));
      if (!url->starts_with("file://")) return failure(fmt::format("{} uses an unsupported URL", label));
      std::string invalid;
      const auto recursive = recursive_flag(jar_directory, invalid);
      if (!recursive) return failure(fmt::format("{} has invalid recursive value `{}`", label, invalid));
      const fs::path path = TRY(render(url->substr(7), module_directory, label));
      TRY(builder_.jar_directory(TRY(inputs_.generation_directory(path, label)), *recursive));
    }
    return ok();
  }

  // An SDK's home is resolved once per resolution: every module naming it would otherwise read
  // and parse the same model files again (the model fingerprint covers them).
  Result<fs::path> kept_sdk_home(std::string_view sdk_name) {
    // The map accepts a string_view for lookup, so a hit builds no string. Only successes are
    // stored, and a failure ends the resolution anyway.
    if (const auto found = sdk_homes_.find(sdk_name); found != sdk_homes_.end()) return found->second;
    fs::path home = TRY(sdk_home(sdk_name));
    sdk_homes_.emplace(std::string(sdk_name), home);
    return home;
  }

  // Reads the SDK name from the project model and leaves the home to sdk_home. The caller keeps
  // the result, so this runs at most once per successful resolution.
  Result<fs::path> project_sdk_home() {
    const std::string text =
        TRY(read_bounded_regular_utf8(context_.project_root / ".idea/misc.xml", "project SDK model"));
    const auto document = xml_metadata::parse(text);
    if (!document) return failure("invalid project SDK model");
    std::vector<Node> managers;
    for (const Node component : elements_named(document->root(), "component")) {
      if (component.attribute("name") == std::optional<std::string_view>("ProjectRootManager")) {
        managers.push_back(component);
      }
    }
    if (managers.empty()) return failure("inherited SDK has no ProjectRootManager");
    // Reading the first manager is valid because the empty case has returned. A missing type is
    // accepted; one that is present must be `JavaSDK`.
    const auto type = managers.front().attribute("project-jdk-type");
    if (managers.size() > 1 || (type && *type != "JavaSDK")) {
      return failure("inherited SDK model is ambiguous or not a Java SDK");
    }
    const auto name = managers.front().attribute("project-jdk-name");
    if (!name || is_blank(*name) || name->size() > 512) {
      return failure("inherited SDK has no bounded project SDK name");
    }
    return sdk_home(*name);
  }

  // Finds the one JDK table entry with this name and returns its canonical home.
  Result<fs::path> sdk_home(std::string_view sdk_name) {
    const std::string text =
        TRY(read_bounded_regular_utf8(context_.options_directory / "jdk.table.xml", "IntelliJ JDK table"));
    const auto document = xml_metadata::parse(text);
    if (!document) return failure(fmt::format("invalid IntelliJ JDK table: {}", document.error().text()));
    // Takes the first element of that name at any depth and returns its trimmed value. A blank
    // value counts as missing, and later elements of the same name are not looked at.
    const auto value_of = [](const Node& jdk, std::string_view name) -> std::optional<std::string_view> {
      for (const Node node : jdk.descendants()) {
        if (!node.is_element() || !node.has_local_name(name)) continue;
        const auto value = node.attribute("value");
        if (!value || is_blank(*value)) return std::nullopt;
        return text::trim(*value);
      }
      return std::nullopt;
    };
    std::optional<fs::path> home;
    std::size_t matches = 0;
    for (const Node jdk : elements_named(document->root(), "jdk")) {
      if (value_of(jdk, "name") != std::optional<std::string_view>(sdk_name)) continue;
      const auto type = value_of(jdk, "type");
      if (type && *type != "JavaSDK")
        return failure(fmt::format("module SDK `{}` is not a supported Java SDK", sdk_name));
      const auto home_path = value_of(jdk, "homePath");
      if (!home_path) return failure(fmt::format("module SDK `{}` has no home path", sdk_name));
      // The table belongs to no module, so the project root stands in for the module directory.
      fs::path rendered = TRY(render(*home_path, context_.project_root, "module SDK home"));
      if (!home) home = std::move(rendered);
      // Counting goes on after the first match to expose duplicates: two entries of one name fail
      // even when they give the same home.
      ++matches;
    }
    if (matches != 1) {
      return failure(fmt::format("module SDK `{}` is missing or ambiguous in the isolated JDK table", sdk_name));
    }
    const fs::path canonical = TRY(canonical_directory(*home, "module SDK home"));
    TRY(stable_fingerprint_directory_revision(canonical, "module SDK home"));
    // Resolving a second time catches a link that was switched while the target was being checked;
    // otherwise the returned home could already be outdated.
    if (TRY(canonical_directory(*home, "module SDK home")) != canonical) {
      return failure("module SDK home changed while validating its canonical target");
    }
    return canonical;
  }

  // Adds the paths of annotation processors that a profile lists explicitly. Unlike the
  // application library table, the compiler model is read without a check for its absence.
  Status processor_paths() {
    const std::string text =
        TRY(read_bounded_regular_utf8(context_.project_root / ".idea/compiler.xml", "IntelliJ compiler model"));
    const auto document = xml_metadata::parse(text);
    if (!document) return failure(fmt::format("invalid IntelliJ compiler model: {}", document.error().text()));
    constexpr std::string_view label = "annotation processor path";
    for (const Node path : elements_named(document->root(), "processorPath")) {
      bool disabled = false;
      // Climbs through all ancestors, since the profile need not be the direct parent. A profile
      // without the `enabled` attribute counts as enabled.
      for (auto parent = path.parent(); parent; parent = parent->parent()) {
        if (parent->is_element() && parent->has_local_name("profile") &&
            parent->attribute("enabled") == std::optional<std::string_view>("false")) {
          disabled = true;
        }
      }
      if (disabled) continue;
      const auto use_classpath = path.attribute("useClasspath");
      // With `true` or no attribute the processors come from the module's own class path, so there
      // is nothing to add here.
      if (!use_classpath || *use_classpath == "true") continue;
      if (*use_classpath != "false") {
        return failure(fmt::format("annotation processor path has invalid useClasspath value `{}`", *use_classpath));
      }
      if (!path.first_child()) return failure("explicit annotation processor profile has no bounded processor path");
      for (const Node entry : elements_named(path, "entry")) {
        // The attribute `name` is preferred and `url` is the fallback. Either may hold a URL or a
        // plain path.
        auto text_value = entry.attribute("name");
        if (!text_value) text_value = entry.attribute("url");
        if (!text_value) return failure("annotation processor path entry has no path");
        const std::string_view value = *text_value;
        if (value.size() > 5 &&
            (value.starts_with("jar://") || value.starts_with("file://") || value.starts_with("jrt://"))) {
          TRY(add_url(value, context_.project_root, label));
          continue;
        }
        const fs::path rendered = TRY(render(value, context_.project_root, label));
        const auto kind = TRY(inputs_.kind(rendered, label));
        if (std::holds_alternative<application_scope::PathDirectory>(kind)) {
          TRY(builder_.directory(TRY(inputs_.generation_directory(rendered, "annotation processor directory"))));
        } else {
          TRY(builder_.archive(TRY(inputs_.inspect_archive(rendered, "annotation processor archive"))));
        }
      }
    }
    return ok();
  }

  // Picks the manifest paths that lie in the project but overlap no module source or output root.
  // With the output root `/p/out`, `/p/lib/a.jar` is kept and `/p/out/m` is not.
  Status project_local_roots(GenerationClasspathManifest& manifest) const {
    auto sources = module_roots::discover_sources(context_.project_root);
    if (!sources) return failure(sources.error().text);
    auto outputs = module_roots::discover_outputs(context_.project_root);
    if (!outputs) return failure(outputs.error().text);
    // A path overlaps some module root exactly when it overlaps one of the outermost roots, so
    // one sorted index answers each path in logarithmic time.
    std::vector<fs::path> module_roots = std::move(*sources);
    module_roots.insert(module_roots.end(), std::make_move_iterator(outputs->begin()),
                        std::make_move_iterator(outputs->end()));
    const auto index = path_root_index::PathRootIndex::from(std::move(module_roots));
    std::set<fs::path, ComponentLess> kept;
    const auto consider = [&](const fs::path& path) {
      if (path_root_index::lies_under_or_equals(path, context_.project_root) && !index.intersects(path)) {
        kept.insert(path);
      }
    };
    for (const auto* list : {&manifest.archives, &manifest.directories, &manifest.absent_roots}) {
      for (const fs::path& path : *list) consider(path);
    }
    // JAR directories need their own loop because their path sits inside a struct. SDK homes and
    // jrt roots are not considered.
    for (const GenerationJarDirectory& directory : manifest.jar_directories) consider(directory.path);
    manifest.project_local_roots.assign(kept.begin(), kept.end());
    return ok();
  }

  Inputs& inputs_;
  const GenerationClasspathContext& context_;
  ManifestBuilder builder_;
  // Bounds the text of the library table. A URL that is used is charged again, as a path, to the
  // manifest's budget.
  Budget library_budget_;
  LibraryTable libraries_;
  // Empty until the first module that inherits the project SDK.
  std::optional<fs::path> project_sdk_home_;
  std::map<std::string, fs::path, std::less<>> sdk_homes_;
};

}  // namespace

Result<GenerationClasspathManifest> resolve(Inputs& inputs, const GenerationClasspathContext& context) {
  return Resolver(inputs, context).run();
}

namespace live {

Result<application_scope::PathKind> LiveInputs::kind(const fs::path& path, std::string_view label) const {
  return build_process_metadata::LiveInputs().kind(path, label);
}

Result<std::optional<LibraryFiles>> LiveInputs::library_files(const fs::path& directory) {
  struct stat status {};
  // Only a missing directory counts as having no libraries. Any other failure, such as a denied
  // permission, is an error, since an empty answer would silently shorten the class path. lstat is
  // used so that a dangling link is not mistaken for a missing directory.
  if (::lstat(directory.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<LibraryFiles>();
    return failure(fmt::format("cannot inspect project libraries: {}", IoError::from_errno(errno).text()));
  }
  LibraryFiles listed;
  // Taken before the directory is opened, so the later comparison in project_libraries covers the
  // listing as well as the reading of the files.
  listed.revision = TRY(stable_fingerprint_directory_revision(directory, "IntelliJ project-library directory"));
  // Closes the stream on every way out, including the error returns inside the loop.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), ::closedir);
  if (!stream) return failure(fmt::format("cannot enumerate project libraries: {}", IoError::from_errno(errno).text()));
  std::uint64_t bytes = 0;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // must be cleared before each call, or an older value would look like a failure.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return failure(IoError::from_errno(errno).text());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tested before the entry is added, so exactly the maximum is accepted and the next entry is
    // refused.
    if (listed.entries.size() == MAX_LIBRARY_FILES) {
      return failure("generation library directory exceeds its entry bound");
    }
    // Copies the name into a path of its own, because the next readdir may overwrite the buffer
    // behind it.
    listed.entries.push_back(directory / name);
    bytes += listed.entries.back().native().size();
    if (bytes > MAX_BUDGET_BYTES) return failure(std::string(kGraphBound));
  }
  return std::optional<LibraryFiles>(std::move(listed));
}

// Takes the revision only to prove the directory and returns the path as given, not a canonical
// form.
Result<fs::path> LiveInputs::generation_directory(const fs::path& path, std::string_view label) {
  TRY(stable_fingerprint_directory_revision(path, label));
  return path;
}

Result<fs::path> LiveInputs::inspect_archive(const fs::path& path, std::string_view label) {
  return observation_.inspect(path, label);
}

}  // namespace live
}  // namespace velmora::headless_jps::generation_classpath
