/*
 * Gathers the values a JPS build process needs from an IDE project's own files, and separately
 * finds the IDE's one native JNA directory. For the metadata, the heap comes first from the build
 * memory plan; then the Gosu settings, the two property files, the Studio locale, the
 * display-properties directory and the module registry are read in a fixed order, and the first
 * failure ends the run. Inside the two nested namespaces a failure carries a class, Unreadable or
 * Invalid, beside its text. The JNA search walks two directory levels through an Inputs object,
 * with one Budget charged across all its listings.
 */
#include "jps_launch/build_process_metadata.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include "build_memory_policy/plan.hpp"
#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_launch/model_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace build_process_metadata {
namespace {

// For input that could not be read or resolved on disk; input that was read but breaks a rule goes
// through invalid instead. Keep the two apart, since the class is part of the returned Failure.
std::unexpected<Failure> unreadable(std::string text) {
  return std::unexpected(Failure{Failure::Class::Unreadable, std::move(text)});
}
std::unexpected<Failure> invalid(std::string text) {
  return std::unexpected(Failure{Failure::Class::Invalid, std::move(text)});
}

// The model file read and parsed; a parse failure is "invalid {what}: {message}".
Outcome<xml_metadata::Document> read_model_document(const fs::path& path, std::string_view label,
                                                    std::string_view what) {
  // A read failure is passed on with its own text as Unreadable, while text that was read but does
  // not parse becomes Invalid.
  const auto text = read_bounded_regular_utf8(path, label);
  if (!text) return unreadable(text.error().text());
  auto document = xml_metadata::parse(*text);
  if (!document) return invalid(fmt::format("invalid {}: {}", what, document.error().text()));
  return std::move(*document);
}

bool is_element(const xml_metadata::Node& node, std::string_view name) {
  return node.is_element() && node.local_name() == name;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_ascii_alpha(std::string_view s) { return std::ranges::all_of(s, is_ascii_alpha); }

// An empty value counts as absent, so a caller's fallback also applies to a key that is present
// but blank, as in `version=`.
std::optional<std::string> first_value(const MetadataProperties& properties, std::string_view key) {
  const auto found = properties.find(std::string(key));
  if (found == properties.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// Only the exact lower-case words count: a missing attribute, "TRUE" or "1" gives nullopt, which
// leaves it to the caller to decide when to report it.
std::optional<bool> boolean_setting(const xml_metadata::Node& settings, std::string_view name) {
  const auto value = settings.attribute(name);
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

// A project-relative path made only of plain components.
bool plain_relative(const fs::path& rest) {
  if (rest.empty() || rest.has_root_path()) return false;
  bool any = false;
  // A trailing slash yields an empty last component, which is skipped. Any ".." is refused even
  // where the path would still end inside the project, so "modules/../core.iml" fails.
  for (const fs::path& part : rest) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    any = true;
  }
  return any;
}

}  // namespace

Outcome<MetadataProperties> properties(const fs::path& path) {
  const auto text = read_bounded_regular_utf8(path, "JPS metadata properties");
  if (!text) return unreadable(text.error().text());
  auto parsed = parse_metadata_properties(*text, path);
  if (!parsed) return invalid(parsed.error().text());
  return std::move(*parsed);
}

// Collects the Language attribute from every StudioSettings component in the document. The
// settings file must exist and parse even when it names no language; the default covers only a
// missing attribute.
Outcome<std::string> codegen_locale(const fs::path& project_root) {
  const auto document = read_model_document(project_root / ".idea/settings/config/options/studio_settings.xml",
                                            "Studio settings", "Studio settings");
  if (!document) return std::unexpected(document.error());
  std::vector<std::string> values;
  for (const xml_metadata::Node node : document->root().descendants()) {
    if (!is_element(node, "component") || node.attribute("name") != "StudioSettings") continue;
    if (const auto language = node.attribute("Language")) values.emplace_back(*language);
  }
  if (values.empty()) return std::string("en-US");
  // Two Language values are refused even if they are equal. A present but empty attribute lands
  // here too, because it was collected as a value and so does not get the default.
  if (values.size() > 1 || values.front().empty() || values.front().size() > 32 ||
      metadata_properties::contains_control(values.front())) {
    return invalid("Studio codegen locale is ambiguous");
  }
  return values.front();
}

// Returns the names of the registered modules, each taken from the file name of its IML file. One
// bad entry fails the whole registry, so a caller never sees a partial set.
Outcome<std::set<std::string>> module_names(const fs::path& project_root) {
  const auto document =
      read_model_document(project_root / ".idea/modules.xml", "IntelliJ module registry", "IntelliJ module registry");
  if (!document) return std::unexpected(document.error());
  std::vector<xml_metadata::Node> modules;
  for (const xml_metadata::Node node : document->root().descendants()) {
    if (is_element(node, "module")) modules.push_back(node);
  }
  if (modules.empty() || modules.size() > 256) return invalid("IntelliJ module registry has an invalid module count");
  constexpr std::string_view kPrefix = "$PROJECT_DIR$/";
  std::set<std::string> names;
  for (const xml_metadata::Node& module : modules) {
    const auto filepath = module.attribute("filepath");
    if (!filepath || filepath->empty()) return invalid("IntelliJ module registry entry has no filepath");
    if (!filepath->starts_with(kPrefix)) return invalid("IntelliJ module filepath is not project-relative");
    const fs::path rest(filepath->substr(kPrefix.size()));
    if (!plain_relative(rest)) return invalid("IntelliJ module filepath has an unsafe shape");
    // plain_relative has judged only the text of the path. The containment and extension tests
    // below therefore run on what canonical_file returns, as a plain-looking path may pass through
    // a symbolic link. project_root is compared as it was passed in, without being resolved here.
    const auto file = canonical_file(project_root / rest, "IntelliJ module file");
    if (!file) return unreadable(file.error().text());
    if (!path_root_index::lies_under_or_equals(*file, project_root) || *file == project_root ||
        file->extension() != ".iml") {
      return invalid("IntelliJ module file escapes the project or is not an IML file");
    }
    // The stem drops the directory and the extension: "modules/configuration/configuration.iml"
    // gives "configuration".
    const std::string name = file->stem().string();
    if (name.empty() || name.size() > 256 || !is_manifest_safe_name(name)) {
      return invalid("IntelliJ module name is outside the JPS capability manifest");
    }
    // Names must be unique across directories, so a/core.iml and b/core.iml collide although they
    // are different files.
    if (!names.insert(name).second)
      return invalid(fmt::format("IntelliJ module `{}` is declared more than once", name));
  }
  return names;
}

// Fills the metadata step by step and returns it only when every step has succeeded. The order of
// the steps decides which error is reported when several inputs are bad, so moving a block changes
// the visible message.
Outcome<BuildProcessMetadata> resolve(const fs::path& project_root, std::uint64_t heap_mebibytes) {
  BuildProcessMetadata metadata;
  metadata.build_process_heap_mebibytes = heap_mebibytes;
  const auto gosu =
      read_model_document(project_root / ".idea/gosu_compiler.xml", "Gosu compiler settings", "Gosu compiler settings");
  if (!gosu) return std::unexpected(gosu.error());
  std::vector<xml_metadata::Node> components;
  for (const xml_metadata::Node node : gosu->root().descendants()) {
    if (is_element(node, "component") && node.attribute("name") == "GosuCompilerSettings") components.push_back(node);
  }
  if (components.size() != 1) return invalid("Gosu compiler settings must contain one GosuCompilerSettings component");
  const xml_metadata::Node& settings = components.front();

  const auto stubs = settings.attribute("GenPCFStubs");
  // Accepts only capital letters and underscores, so a digit, space or lower-case letter is
  // refused before the value is copied into the metadata.
  if (!stubs || stubs->empty() ||
      !std::ranges::all_of(*stubs, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
    return invalid("Gosu GenPCFStubs is missing or invalid");
  }
  metadata.pcf_generate_test_stubs = std::string(*stubs);
  // COMPILE_ALL is valid but sets no property, leaving dynamic_compile_property as it was
  // constructed. A missing attribute differs from all three words and so ends in the error branch.
  const auto dynamic = settings.attribute("DynamicGosuCompile");
  if (dynamic == "DO_NOT_COMPILE_GOSU") {
    metadata.dynamic_compile_property = "-Dgosu.doNotCompile=true";
  } else if (dynamic == "COMPILE_ALL_BUT_PCF_EXPRESSIONS") {
    metadata.dynamic_compile_property = "-Dpcf.doNotCompileExpressions=true";
  } else if (dynamic != "COMPILE_ALL") {
    return invalid("Gosu DynamicGosuCompile is missing or invalid");
  }
  // Both are reported only once everything after them resolved, the first one first.
  const std::optional<bool> exclude_tests = boolean_setting(settings, "ExcludeTestsFromCompile");
  const std::optional<bool> suppress_errors = boolean_setting(settings, "SuppressPCFErrors");

  const auto product = properties(project_root / "modules/configuration/product.properties");
  if (!product) return std::unexpected(product.error());
  const auto version = properties(project_root / "project-version.properties");
  if (!version) return std::unexpected(version.error());

  auto app_code = required_metadata_property(*product, "product.code");
  if (!app_code) return invalid(app_code.error().text());
  // "version" wins over "project-version". Because first_value treats blank as absent, an empty
  // "version" also falls through to the second key.
  auto app_version = first_value(*version, "version");
  if (!app_version) app_version = first_value(*version, "project-version");
  if (!app_version) return invalid("Zedorizid project version is missing");
  auto platform_version = required_metadata_property(*version, "platform-version");
  if (!platform_version) return invalid(platform_version.error().text());
  // The array points at the local values, so this check has to stay ahead of the moves into
  // metadata further down.
  const std::pair<std::string_view, const std::string*> bounded[] = {
      {"app.code", &*app_code}, {"app.version", &*app_version}, {"platform.version", &*platform_version}};
  for (const auto& [name, value] : bounded) {
    if (value->size() > 256 || metadata_properties::contains_control(*value)) {
      return invalid(fmt::format("Zedorizid metadata `{}` is invalid", name));
    }
  }
  if (!is_manifest_safe_name(*app_code)) return invalid("Zedorizid app code is outside the standalone JPS manifest");
  // The product file's groupId wins, then the version file's, then one built from the app code.
  // With no groupId in either, the code "px" gives "com.zedorizid.pl", and "ab" would give
  // "com.zedorizid.ab".
  if (auto group = first_value(*product, "groupId")) {
    metadata.app_group_id = std::move(*group);
  } else if (auto fallback = first_value(*version, "groupId")) {
    metadata.app_group_id = std::move(*fallback);
  } else {
    metadata.app_group_id = fmt::format("com.zedorizid.{}", *app_code == "px" ? "pl" : *app_code);
  }
  metadata.app_code = std::move(*app_code);
  metadata.app_version = std::move(*app_version);
  metadata.platform_version = std::move(*platform_version);

  auto locale = codegen_locale(project_root);
  if (!locale) return std::unexpected(locale.error());
  // Splits at the first separator of either kind. "en-US" gives "en" and "US"; "zh-Hans-CN" gives
  // the country "Hans-CN", which fails the two-letter test below; "en" alone has no separator and
  // is refused here.
  const std::size_t split = locale->find_first_of("_-");
  if (split == std::string::npos) return invalid("Studio codegen locale must include language and country");
  const std::string_view language = std::string_view(*locale).substr(0, split);
  const std::string_view country = std::string_view(*locale).substr(split + 1);
  if (language.size() < 2 || language.size() > 8 || !all_ascii_alpha(language) || country.size() != 2 ||
      !all_ascii_alpha(country)) {
    return invalid("Studio codegen locale is outside the standalone JPS manifest");
  }
  // Only these two fields are normalised; codegen_locale keeps its spelling, so "EN_us" is stored
  // as "en", "US" and "EN_us". Both views point into the locale string, so it may be moved only
  // after they have been used.
  metadata.user_language = text::ascii_lower(language);
  metadata.user_country = text::ascii_upper(country);
  metadata.codegen_locale = std::move(*locale);

  auto display = canonical_directory(project_root / "modules/configuration/config/locale",
                                     "Zedorizid display-properties directory");
  if (!display) return unreadable(display.error().text());
  metadata.display_properties_directory = std::move(*display);

  auto modules = module_names(project_root);
  if (!modules) return std::unexpected(modules.error());
  // Must be asked before the set is moved away on the next line.
  metadata.customer_build = modules->contains("configuration");
  metadata.module_names = std::move(*modules);

  if (!exclude_tests) return invalid("Gosu compiler setting `ExcludeTestsFromCompile` is missing or invalid");
  if (!suppress_errors) return invalid("Gosu compiler setting `SuppressPCFErrors` is missing or invalid");
  // The setting says what to exclude and the field says what to compile, hence the negation.
  metadata.compile_tests = !*exclude_tests;
  metadata.pcf_ignore_errors = *suppress_errors;
  return metadata;
}

// Uses lstat, so a symbolic link is judged as itself: a link to a directory answers false rather
// than being followed.
Result<bool> LiveInputs::is_directory(const fs::path& path) const {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return VelmoraError::message(fmt::format("cannot inspect IDE JNA entry: {}", IoError::from_errno(errno).text()));
  }
  return S_ISDIR(status.st_mode);
}

Result<std::vector<fs::path>> LiveInputs::children(const fs::path& directory) const {
  // The stream is closed on every return path, early errors included; unique_ptr does not call
  // closedir when opendir gave null.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), ::closedir);
  if (!stream) {
    return VelmoraError::message(fmt::format("cannot list IDE JNA directory: {}", IoError::from_errno(errno).text()));
  }
  // Bounds this one listing while it is being read, so a huge directory stops early. It is
  // separate from the budget that jna_boot_path::children charges for the returned entries.
  jna_boot_path::Budget own;
  std::vector<fs::path> entries;
  while (true) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It must
    // be cleared before each call, or a value left by earlier work would look like a read failure.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return VelmoraError::message(
            fmt::format("cannot read IDE JNA directory entry: {}", IoError::from_errno(errno).text()));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tested before the entry is added, so a directory with exactly the maximum number of entries
    // passes and the next one fails.
    if (entries.size() == jna_boot_path::DIRECTORY_MAX_ENTRIES) {
      return VelmoraError::message("IDE JNA directory exceeds its entry bound");
    }
    fs::path child = directory / name;
    TRY(own.add(child.native().size()));
    entries.push_back(std::move(child));
  }
  return entries;
}

}  // namespace build_process_metadata

// Takes the heap from the plan for the given profile, or from the project's general plan when
// there is none. A plan error is returned before any metadata file is read.
Result<BuildProcessMetadata> resolve_build_process_metadata(
    const fs::path& project_root, const std::optional<build_memory_tuning::BuildMemoryProfileKey>& profile) {
  const auto plan = profile ? build_memory_policy::resolve_build_memory_plan_for_profile_with_capacity_enforcement(
                                  project_root, *profile, false)
                            : build_memory_policy::resolve_build_memory_plan_with_capacity_policy(
                                  project_root, std::nullopt, false, false);
  if (!plan) return plan.error();
  auto metadata = build_process_metadata::resolve(project_root, plan->effective_heap_mebibytes);
  // Only the text survives here; the Unreadable or Invalid class is dropped for callers of this
  // function.
  if (!metadata) return VelmoraError::message(std::move(metadata.error().text));
  return std::move(*metadata);
}

namespace jna_boot_path {
namespace {

std::unexpected<Failure> failure(Failure::Class failure_class, std::string text) {
  return std::unexpected(Failure{failure_class, std::move(text)});
}

}  // namespace

// Charges one path at 128 bytes plus four per byte of its length, so a 50-byte path costs 328. A
// refused charge leaves both counters unchanged.
Status Budget::add(std::size_t path_length) {
  if (entries_ >= RESOLUTION_MAX_ENTRIES) return VelmoraError::message("IDE JNA resolution exceeds its entry bound");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t length = path_length;
  // The first test keeps 4 * length + 128 from overflowing. The second compares with what remains
  // instead of adding to bytes_, which cannot wrap because an accepted charge never takes bytes_
  // past the limit.
  if (length > (kMax - 128) / 4 || 128 + 4 * length > RESOLUTION_MAX_BYTES - bytes_) {
    return VelmoraError::message("IDE JNA resolution exceeds its path bookkeeping bound");
  }
  bytes_ += 128 + 4 * length;
  ++entries_;
  return ok();
}

// Checks a listing from any Inputs implementation instead of relying on it, and charges it to the
// caller's budget. The result comes back in ComponentLess order, whatever order the listing had.
std::expected<std::vector<fs::path>, Failure> children(const Inputs& inputs, const fs::path& directory,
                                                       Budget& budget) {
  auto listed = inputs.children(directory);
  if (!listed) return failure(Failure::Class::Unreadable, listed.error().text());
  if (listed->size() > DIRECTORY_MAX_ENTRIES) {
    return failure(Failure::Class::Invalid, "IDE JNA directory exceeds its entry bound");
  }
  std::set<fs::path, path_root_index::ComponentLess> seen;
  for (const fs::path& entry : *listed) {
    if (auto charged = budget.add(entry.native().size()); !charged) {
      return failure(Failure::Class::Invalid, charged.error().text());
    }
    // Each entry must be a direct, normalised child of the directory as spelled. For
    // "/ide/lib/jna", the entry "/ide/lib/jna/x" passes, "/ide/lib/jna/x/y" has another parent,
    // "/ide/lib/jna/.." is not in normal form, and "/ide/lib/jna/" has no file name.
    if (entry.parent_path() != directory || entry.lexically_normal() != entry || !entry.has_filename() ||
        !seen.insert(entry).second) {
      return failure(Failure::Class::Invalid, "IDE JNA listing has an invalid or duplicate directory edge");
    }
  }
  return std::vector<fs::path>(seen.begin(), seen.end());
}

// Finds the one directory directly under lib/jna that holds an entry with "jnidispatch" in its
// name. Any error while looking at a sibling fails the search, even if a match was already found.
std::expected<fs::path, Failure> resolve(const Inputs& inputs, const fs::path& ide_home) {
  const auto root = canonical_directory(ide_home / "lib/jna", "IDE JNA root");
  if (!root) return failure(Failure::Class::Unreadable, root.error().text());
  // Shared by the root listing and every architecture listing, so the limits apply to the search
  // as a whole and not to each directory.
  Budget budget;
  const auto entries = children(inputs, *root, budget);
  if (!entries) return std::unexpected(entries.error());
  std::vector<fs::path> candidates;
  for (const fs::path& entry : *entries) {
    const auto directory = inputs.is_directory(entry);
    if (!directory) return failure(Failure::Class::Unreadable, directory.error().text());
    // Plain files beside the architecture directories are passed over without error.
    if (!*directory) continue;
    const auto architecture = canonical_directory(entry, "IDE JNA architecture");
    if (!architecture) return failure(Failure::Class::Unreadable, architecture.error().text());
    const auto files = children(inputs, *architecture, budget);
    if (!files) return std::unexpected(files.error());
    // Matches on part of the name, so "libjnidispatch.so" counts; the entry's type and content are
    // not examined. any_of adds a directory at most once, however many files in it match.
    if (std::ranges::any_of(*files, [](const fs::path& file) {
          return file.filename().string().find("jnidispatch") != std::string::npos;
        })) {
      candidates.push_back(*architecture);
    }
  }
  // No match and several matches are both errors, so the search never picks one architecture over
  // another.
  if (candidates.size() != 1) return failure(Failure::Class::Invalid, "IDE JNA architecture is missing or ambiguous");
  return candidates.front();
}

}  // namespace jna_boot_path
}  // namespace velmora::headless_jps
