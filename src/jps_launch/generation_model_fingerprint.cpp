/*
 * Folds the inputs that shape a JPS build into a hasher owned by the caller. A single Walk visits
 * them in a fixed sequence, feeding a key ahead of each input and then its contents, selected
 * values or a marker for absence. Inputs answers what exists and what a directory holds, while the
 * stable readers supply the bytes, and one GenerationModelBudget is charged across the whole walk.
 * The order of the feeds is part of the result, so moving, adding or renaming one changes the
 * fingerprint even when no input changed. The first failure ends the walk.
 */
#include "jps_launch/generation_model_fingerprint.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "build_memory_policy/heap_settings.hpp"
#include "error/io_error.hpp"
#include "jps_launch/application_scope.hpp"
#include "jps_capability/fingerprint_stream.hpp"
#include "jps_launch/metadata_properties.hpp"
#include "jps_state/path_root_index.hpp"
#include "ide_runtime/java_selection.hpp"
#include "paths/display.hpp"
#include "project_run_configuration_inputs/source_group.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::headless_jps::generation_model_fingerprint {
namespace fs = std::filesystem;

namespace {

VelmoraError failure(std::string text) { return VelmoraError::message(std::move(text)); }

// Clamps at the maximum instead of wrapping, so a huge size cannot bring a running total back
// under its limit. With a = UINT64_MAX - 1 and b = 5, b exceeds the remaining 1 and the result is
// UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Gives key text that does not depend on where the project is checked out. The conversion may be
// lossy, so the result serves for keys only and files are opened through their own path.
std::string relative_text(const fs::path& path, const fs::path& root) {
  return text::lossy_utf8(path.lexically_relative(root).native());
}

// Serves one run. It keeps references to the inputs, hasher and both roots, so these must outlive
// it, and its budget is not reset, so a second run would start with the first one's charges.
class Walk {
 public:
  Walk(const input::Inputs& inputs, FingerprintHasher& hasher, const fs::path& project_root,
       const fs::path& global_options_root)
      : inputs_(inputs), hasher_(hasher), root_(project_root), options_(global_options_root) {}

  Status run(const std::optional<project::IdeaRunConfiguration>& application) {
    namespace rc = project::run_configuration_inputs;
    const fs::path idea = root_ / ".idea";
    // Both root revisions are taken before any input is read and compared after the last one.
    // Taken later, they would miss a change made while the early files were being hashed.
    const auto idea_revision = TRY(stable_fingerprint_directory_revision(idea, "IDEA model root"));
    const auto options_revision = TRY(stable_fingerprint_directory_revision(options_, "JPS global-options root"));
    feed("jps-model-manifest.v2");

    // These two inputs count only when the selected configuration's source belongs to the
    // ConfigurationEtc group. Otherwise nothing is fed for them, not even a key with "absent".
    if (application && rc::contains_source(rc::SourceGroup::ConfigurationEtc, root_, application->source_path)) {
      TRY(xml_directory(root_ / "modules/configuration/etc/runConfigurations",
                        "selection-fallback/etc/runConfigurations"));
      TRY(component_projection(root_ / "modules/configuration/etc/workspace.xml",
                               "selection-fallback/etc/workspace.xml:RunManager", {"RunManager"}));
    }
    // The tables are hashed in the order the function returns them. Each must lie in the project
    // before it is opened, and each may be missing.
    for (const fs::path& table : ide_runtime::project_jdk_table_paths(root_)) {
      if (!path_root_index::lies_under_or_equals(table, root_)) {
        return failure("project SDK selection input escapes its project");
      }
      TRY(model_file(table, "selection-fallback/" + relative_text(table, root_), false));
    }
    // These files are required: a missing one is not recorded as "absent" but goes on to the read.
    // The pairs tie a path to the key that enters the hash, and the two need not match.
    for (const auto& [path, key] : std::initializer_list<std::pair<const char*, const char*>>{
             {".idea/compiler.xml", "project/compiler.xml"},
             {".idea/gosu_compiler.xml", "project/gosu_compiler.xml"},
             {".idea/misc.xml", "project/misc.xml"},
             {".idea/modules.xml", "project/modules.xml"},
             {"modules/configuration/product.properties", "zedorizid/product.properties"},
             {"project-version.properties", "zedorizid/project-version.properties"}}) {
      TRY(model_file(root_ / path, key, true));
    }
    TRY(launch_paths());
    TRY(build_process_heap());
    TRY(studio_settings(root_ / ".idea/settings/config/options/studio_settings.xml"));
    // Optional files, where absence is itself hashed, so creating or deleting one changes the
    // fingerprint.
    for (const auto& [path, key] : std::initializer_list<std::pair<const char*, const char*>>{
             {".idea/.name", "project/.name"},
             {".idea/encodings.xml", "project/encodings.xml"},
             {".idea/jarRepositories.xml", "project/jarRepositories.xml"},
             {".idea/validation.xml", "project/validation.xml"},
             {".idea/excludeFromValidation.xml", "project/excludeFromValidation.xml"},
             {".idea/gosu-classpath.xml", "zedorizid/gosu-classpath.xml"}}) {
      TRY(model_file(root_ / path, key, false));
    }
    TRY(xml_directory(idea / "libraries", "project/libraries"));
    TRY(xml_directory(idea / "artifacts", "project/artifacts"));
    TRY(xml_directory(idea / "runConfigurations", "project/runConfigurations"));
    for (const char* name : {"path.macros.xml", "applicationLibraries.xml", "jdk.table.xml", "filetypes.xml",
                             "encoding.xml", "IntelliLang.xml"}) {
      TRY(model_file(options_ / name, std::string("global/") + name, false));
    }
    // The workspace file also holds components outside this list, so only the named ones are
    // hashed and edits to the others leave the fingerprint alone.
    TRY(component_projection(idea / "workspace.xml", "project/workspace.xml:jps-components",
                             {"UnloadedModulesList", "RunManager", "CompilerWorkspaceConfiguration"}));
    TRY(component_projection(options_ / "other.xml", "global/other.xml:jps-fallback-components",
                             {"PathMacrosImpl", "libraryTable", "ProjectJdkTable", "FileTypeManager", "Encoding",
                              "LanguageInjectionConfiguration"}));
    const auto modules = application_scope::module_files(root_);
    if (!modules) return failure(modules.error().text);
    // Modules are hashed in the order module_files returns, so that order affects the result. A
    // module outside the project fails the walk rather than being skipped.
    for (const fs::path& module : *modules) {
      if (!path_root_index::lies_under_or_equals(module, root_)) {
        return failure("IntelliJ module model escapes the project");
      }
      TRY(model_file(module, "module/" + relative_text(module, root_), true));
    }
    // The selected file may already have been hashed as a member of a runConfigurations directory.
    // It is fed again under its own key, and charged to the budget again, so that the choice of
    // configuration counts as well as the files.
    if (application) {
      if (!path_root_index::lies_under_or_equals(application->source_path, root_)) {
        return failure("selected Application configuration escapes the project");
      }
      TRY(model_file(application->source_path,
                     "selected-run-configuration/" + relative_text(application->source_path, root_), true));
      // Two configurations can share one source file, and then only the name tells their
      // fingerprints apart.
      feed(application->name);
    }
    TRY(unchanged(idea, "IDEA model root", idea_revision));
    return unchanged(options_, "JPS global-options root", options_revision);
  }

 private:
  void feed(std::string_view text) { fingerprint_text(hasher_, text); }

  static Status unchanged(const fs::path& path, std::string_view label,
                          const StableFingerprintDirectoryRevision& revision) {
    // Any failed validation gives this one message, whatever its cause.
    if (!validate_stable_fingerprint_directory_revision(path, label, revision)) {
      return failure(
          fmt::format("{} `{}` changed while its JPS manifest was fingerprinted", label, paths::display(path)));
    }
    return ok();
  }

  // Reads a file whose text will be parsed rather than hashed whole. The label names the input in
  // read errors, and not_utf8 opens the encoding error. The file is charged to the budget before
  // its encoding is checked, so a file that is not UTF-8 has already been counted.
  Result<std::string> read_utf8(const fs::path& path, std::string_view label, std::uint64_t max_bytes,
                                std::string_view not_utf8) {
    auto contents = TRY(read_stable_fingerprint_file(path, label, max_bytes, false));
    TRY(budget_.admit_file(contents.bytes.size()));
    if (!text::is_valid_utf8(contents.bytes)) {
      return failure(fmt::format("{} `{}` is not UTF-8", not_utf8, paths::display(path)));
    }
    return std::move(contents.bytes);
  }

  // Hashes a whole file under its key. Only an optional file can be recorded as "absent"; a
  // required one takes the "present" route even if the check did not find it, which leaves the
  // append to deal with it. The size charged is the one the append reports, not one measured
  // beforehand.
  Status model_file(const fs::path& path, std::string_view key, bool required) {
    feed(key);
    const bool present = TRY(inputs_.present(path, "JPS model input"));
    if (!present && !required) {
      feed("absent");
      return ok();
    }
    feed("present");
    // A failed append leaves the hasher untouched; a failed admission ends the walk, whose
    // hasher the caller then discards.
    const auto revision = TRY(fingerprint_stream::append(hasher_, path, "JPS model input", MAX_MODEL_FILE_BYTES, true));
    return budget_.admit_file(revision.size);
  }

  // Hashes the directory's XML children, each under "key/name". A missing directory adds "absent"
  // and an empty one adds "present" with no children, so the two differ.
  Status xml_directory(const fs::path& directory, std::string_view key) {
    feed(key);
    if (!TRY(inputs_.present(directory, "JPS model directory"))) {
      feed("absent");
      return ok();
    }
    // Taken before the listing and checked after the last child is hashed, so the revision spans
    // both the enumeration and the reads.
    const auto revision = TRY(stable_fingerprint_directory_revision(directory, "JPS model directory"));
    feed("present");
    std::vector<std::pair<std::string, fs::path>> children;
    TRY(inputs_.visit_children(directory, budget_, children));
    // Directory enumeration has no guaranteed order, so without the sort equal directories could
    // hash differently. Names compare byte by byte, which puts "B.xml" before "a.xml".
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The children were just listed, so they are required: one that has vanished since must not
    // pass as "absent".
    for (const auto& [name, path] : children) TRY(model_file(path, fmt::format("{}/{}", key, name), true));
    return unchanged(directory, "JPS model directory", revision);
  }

  // Hashes the effective locale rather than the file, so other settings can change freely. The
  // file has no "absent" branch here, unlike the optional inputs.
  Status studio_settings(const fs::path& path) {
    feed("global/studio_settings.xml:StudioSettings@Language");
    const std::string text =
        TRY(read_utf8(path, "Studio settings generation input", MAX_MODEL_FILE_BYTES, "Studio settings"));
    const auto document = xml_metadata::parse(text);
    if (!document) {
      return failure(fmt::format("invalid Studio settings `{}`: {}", paths::display(path), document.error().text()));
    }
    // Matches are collected at any depth, and a StudioSettings component without a Language
    // attribute adds nothing. The views come from the parsed document, so they must be used while
    // it is alive.
    std::vector<std::string_view> values;
    for (const xml_metadata::Node node : document->root().descendants()) {
      if (!node.is_element() || !node.has_local_name("component") ||
          node.attribute("name") != std::optional<std::string_view>("StudioSettings")) {
        continue;
      }
      if (const auto language = node.attribute("Language")) values.push_back(*language);
    }
    // With no Language attribute the default is hashed, so a file that leaves it out and one that
    // says "en-US" give the same fingerprint.
    std::string_view locale = "en-US";
    if (!values.empty()) {
      // A present value must be single, non-empty, at most 32 bytes and free of control
      // characters. Two components that both say "de" are refused as well, since the count is
      // tested and not whether the values agree.
      if (values.size() != 1 || values.front().empty() || values.front().size() > 32 ||
          metadata_properties::contains_control(values.front())) {
        return failure("Studio codegen locale is ambiguous");
      }
      locale = values.front();
    }
    feed("StudioSettings@Language");
    feed(locale);
    return ok();
  }

  // Hashes chosen components of a store file. Only direct children of the root element are
  // considered, and each is hashed as its exact source text, so even a whitespace change inside
  // one counts. Components are fed in the order of names, so their order in the file does not
  // matter.
  Status component_projection(const fs::path& path, std::string_view key, std::vector<std::string_view> names) {
    constexpr std::string_view label = "JPS component-store input";
    feed(key);
    if (!TRY(inputs_.present(path, label))) {
      feed("absent");
      return ok();
    }
    feed("present");
    const std::string text = TRY(read_utf8(path, label, MAX_MODEL_FILE_BYTES, label));
    const auto document = xml_metadata::parse(text);
    if (!document) {
      return failure(fmt::format("invalid {} `{}`: {}", label, paths::display(path), document.error().text()));
    }
    // Runs parallel to names: for the workspace list, RunManager goes to slot 1. A slot still
    // empty after the scan means the component is absent.
    std::vector<std::optional<xml_metadata::Node>> found(names.size());
    for (const xml_metadata::Node child : document->root_element().children()) {
      if (!child.is_element() || !child.has_local_name("component")) continue;
      const auto name = child.attribute("name");
      if (!name) continue;
      const auto at = std::find(names.begin(), names.end(), *name);
      if (at == names.end()) continue;
      auto& slot = found[static_cast<std::size_t>(at - names.begin())];
      // A second component of the same name would leave it unclear which one counts, so it fails
      // the walk. Repeated components outside the list are ignored.
      if (slot) {
        return failure(fmt::format("{} `{}` repeats relevant component `{}`", label, paths::display(path), *name));
      }
      slot = child;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      feed(names[i]);
      if (!found[i]) {
        feed("absent");
        continue;
      }
      feed("present");
      // The range holds offsets into text, so it must be applied to the very string that was
      // parsed.
      const auto range = found[i]->range();
      hasher_.update(std::string_view(text).substr(range.start, range.size()));
    }
    return ok();
  }

  // Hashes three properties by value, so comments and other properties in the file have no effect.
  // Each one is required, and a missing one ends the walk.
  Status launch_paths() {
    feed("project/isolated-idea.properties:launch-paths");
    const fs::path path = root_ / ".idea/settings/idea.properties";
    const std::string text =
        TRY(read_utf8(path, "JPS metadata properties", MAX_PROPERTIES_FILE_BYTES, "JPS metadata properties"));
    const auto properties = TRY(parse_metadata_properties(text, path));
    for (const char* key : {"idea.config.path", "idea.plugins.path", "idea.system.path"}) {
      const std::string value = TRY(required_metadata_property(properties, key));
      feed(key);
      feed(value);
    }
    return ok();
  }

  // Hashes the parsed heap size, not the file, so other edits to gradle.properties keep the
  // fingerprint. A missing file and a missing property feed different markers, "file:absent" and
  // "property:absent", and so remain distinct.
  Status build_process_heap() {
    feed("zedorizid/gradle.properties:custDistStudioBuildProcessHeapSize");
    const fs::path path = root_ / "gradle.properties";
    if (!TRY(inputs_.present(path, "Zedorizid build-process heap properties"))) {
      feed("file:absent");
      return ok();
    }
    const std::string text = TRY(read_utf8(path, "Zedorizid build-process heap properties generation input",
                                           MAX_PROPERTIES_FILE_BYTES, "Zedorizid build-process heap properties"));
    feed("file:present");
    feed("custDistStudioBuildProcessHeapSize");
    const auto heap = TRY(build_memory_policy::parse_zedorizid_build_process_heap_mebibytes(text, path));
    feed(heap ? std::to_string(*heap) : std::string("property:absent"));
    return ok();
  }

  const input::Inputs& inputs_;
  FingerprintHasher& hasher_;
  const fs::path& root_;
  const fs::path& options_;
  // Shared by the file reads and directory listings of the walk, so the limits bound the whole
  // manifest rather than a single directory.
  GenerationModelBudget budget_;
};

}  // namespace

// Charges first and compares afterwards, with the limits inclusive: file 4,096 passes and file
// 4,097 fails. Eight files of 33,554,432 bytes reach MAX_BYTES exactly and pass, and one more byte
// fails.
Status GenerationModelBudget::admit_file(std::uint64_t size) {
  files = saturating_add(files, 1);
  bytes = saturating_add(bytes, size);
  if (files > MAX_FILES || bytes > MAX_BYTES)
    return failure("JPS generation model manifest exceeds its aggregate bound");
  return ok();
}

namespace input {

Result<bool> LiveInputs::present(const fs::path& path, std::string_view label) const {
  struct stat status {};
  // lstat does not follow a final symbolic link, so a dangling link counts as present. Only ENOENT
  // means absent; other errors, such as a denied parent directory, are reported so that an
  // unreadable input is not hashed as a missing one.
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  return failure(
      fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), IoError::from_errno(errno).text()));
}

// Appends matches in enumeration order and leaves sorting to the caller. On failure the list may
// already hold some entries.
Status LiveInputs::visit_children(const fs::path& directory, GenerationModelBudget& budget,
                                  std::vector<std::pair<std::string, fs::path>>& list) const {
  // Closes the stream on each return path; the deleter is not run when opendir gave null.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), ::closedir);
  const auto enumeration_failure = [&](int error) {
    return failure(fmt::format("cannot enumerate JPS model directory `{}`: {}", paths::display(directory),
                               IoError::from_errno(error).text()));
  };
  if (!stream) return enumeration_failure(errno);
  while (true) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return enumeration_failure(errno);
      return ok();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the extension filter, so files that are not XML use up the bound too. The
    // count carries over from one directory to the next.
    budget.entries = saturating_add(budget.entries, 1);
    if (budget.entries > MAX_DIRECTORY_ENTRIES) {
      return failure("JPS generation model directory manifest exceeds its bound");
    }
    if (name.empty() || !text::is_valid_utf8(name)) return failure("JPS model directory contains a non-UTF-8 entry");
    const fs::path path = directory / name;
    // The match is case-sensitive, so "A.XML" is skipped, as is a file named just ".xml", which
    // has no extension. The entry's type is not checked. The name is copied because the view
    // points into storage that the next readdir may reuse.
    if (path.extension().native() == ".xml") list.emplace_back(std::string(name), path);
  }
}

}  // namespace input

// Builds a new Walk for each call, so each manifest starts with an unused budget.
Status fingerprint_jps_model_manifest(const input::Inputs& inputs, FingerprintHasher& hasher,
                                      const fs::path& project_root, const fs::path& global_options_root,
                                      const std::optional<project::IdeaRunConfiguration>& application) {
  return Walk(inputs, hasher, project_root, global_options_root).run(application);
}

}  // namespace velmora::headless_jps::generation_model_fingerprint
