/*
 * Works out which JARs the active bundled plugins add to the compile server's class path, and
 * fingerprints the inputs behind that answer. The capture takes an inventory, reads the disabled
 * list, parses each plugin's primary descriptor and notes where its optional configuration files
 * could be. It then reduces the plugins to the active set and resolves their class path entries to
 * JARs. Finally it takes the same fingerprints again and accepts the result only if they are
 * equal. One budget is passed through all the parsing, so its charges add up over all plugins, and
 * the first error ends the capture.
 */
#include "jps_capability/capability_inputs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_capability/directory_inventory.hpp"
#include "jps_capability/dynamic_capability_checks.hpp"
#include "jps_capability/jar_entry.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace fs = std::filesystem;

namespace {

using metadata_graph_budget::GraphBudget;

// Applies to each descriptor or configuration by itself, whether it is a loose file or a JAR
// entry.
constexpr std::uint64_t kMetadataMaxBytes = 2'097'152;
constexpr std::size_t kMaxDisabled = 16'384;
constexpr std::size_t kMaxClasspathEntries = 256;
constexpr std::size_t kMaxContributions = 256;
// Counts distinct paths, and one optional configuration can add two of them.
constexpr std::size_t kMaxOptionalCandidates = 16'384;

VelmoraError inputs_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// The limit is in bytes, not characters, so an identity with multi-byte characters reaches it
// sooner.
bool identity_ok(std::string_view value, std::size_t max_bytes) {
  return !value.empty() && value.size() <= max_bytes && !text::has_control_or_invalid(value);
}

// The sum is checked for wraparound before it is admitted; a wrapped sum would charge a tiny
// amount for two huge sizes.
Status charge(GraphBudget& budget, std::uint64_t a, std::uint64_t b, std::string_view overflow) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return inputs_failure(std::string(overflow));
  return budget.admit(sum);
}

// A path exists, following symbolic links.
bool exists_following(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}
bool is_directory_following(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The canonical JARs directly inside a plugin's library, sorted in component order.
Result<std::vector<fs::path>> library_jars(const fs::path& plugin, std::string_view jar_label) {
  const fs::path library = TRY(canonical_directory(plugin / "lib", "bundled plugin library"));
  return collect_library_jars(library, "bundled plugin library", jar_label,
                              "bundled plugin JAR count exceeds its safety bound");
}

// Accepts one candidate only. A second one fails even if its bytes are the same, because the texts
// are not compared.
Status retain_unique_descriptor(std::optional<std::string>& slot, std::string candidate, std::string_view message) {
  if (slot) return inputs_failure(std::string(message));
  slot = std::move(candidate);
  return ok();
}

// Looks at the loose file and then at every JAR in lib, without stopping at the first hit, since a
// second descriptor has to be noticed. An empty result means the directory has none, and the
// capture then skips it.
Result<std::optional<std::string>> primary_descriptor(const fs::path& plugin) {
  std::optional<std::string> slot;
  const fs::path file = plugin / "META-INF/plugin.xml";
  if (exists_following(file)) {
    auto contents = TRY(read_stable_fingerprint_file(file, "bundled plugin descriptor", kMetadataMaxBytes, false));
    slot = std::move(contents.bytes);
  }
  // library_jars resolves lib as a canonical directory first, so a plugin without one must not
  // reach it.
  if (is_directory_following(plugin / "lib")) {
    for (const fs::path& jar : TRY(library_jars(plugin, "bundled plugin descriptor JAR"))) {
      auto entry = TRY(jar_entry::read(jar, "META-INF/plugin.xml", kMetadataMaxBytes));
      if (entry)
        TRY(retain_unique_descriptor(slot, std::move(*entry), "bundled plugin has multiple primary descriptors"));
    }
  }
  return slot;
}

// An empty result means the descriptor names no plugin, and the caller passes over it. Bad UTF-8,
// bad XML, a wrong root or a malformed dependency is an error instead and ends the whole capture.
Result<std::optional<BundledPluginDescriptor>> parse_descriptor(std::string_view bytes, const fs::path& plugin,
                                                                GraphBudget& budget) {
  const std::string shown = paths::display(plugin);
  if (!text::is_valid_utf8(bytes))
    return inputs_failure(fmt::format("plugin descriptor under `{}` is not UTF-8", shown));
  auto document = xml_metadata::parse(bytes);
  if (!document) {
    return inputs_failure(fmt::format("invalid plugin descriptor under `{}`: {}", shown, document.error().text()));
  }
  const xml_metadata::Node root = document->root_element();
  if (!root.has_local_name("idea-plugin")) {
    return inputs_failure(fmt::format("plugin descriptor under `{}` has an invalid root", shown));
  }
  std::optional<std::string> identity = parse_plugin_descriptor(root, "id");
  // An id that is absent or blank falls back to the name, as parse_plugin_descriptor returns
  // nothing in both cases.
  if (!identity) identity = parse_plugin_descriptor(root, "name");
  if (!identity) return std::optional<BundledPluginDescriptor>();
  if (!identity_ok(*identity, 512)) return inputs_failure("bundled plugin id is malformed");
  TRY(charge(budget, plugin.native().size(), identity->size(), "plugin identity size overflow"));

  BundledPluginDescriptor descriptor;
  descriptor.identity = *identity;
  descriptor.directory = plugin;
  // Duplicates are sorted out before the budget is charged. A five-byte dependency listed under
  // both `depends` and `dependencies` costs 5 once and is stored once.
  const auto add_required = [&](std::string dependency) -> Status {
    if (descriptor.required_dependencies.contains(dependency)) return ok();
    TRY(budget.admit(dependency.size()));
    descriptor.required_dependencies.insert(std::move(dependency));
    return ok();
  };
  for (const xml_metadata::Node child : root.children()) {
    if (!child.is_element()) continue;
    if (child.has_local_name("depends")) {
      const std::string dependency(text::trim(child.text().value_or("")));
      if (!identity_ok(dependency, 512)) {
        return inputs_failure(fmt::format("plugin `{}` has an invalid dependency", descriptor.identity));
      }
      const auto config = child.attribute("config-file");
      // Only the exact value "true" makes a dependency optional; a missing attribute or any other
      // value leaves it required.
      if (child.attribute("optional") == std::optional<std::string_view>("true")) {
        // An optional dependency without a config file is dropped, since it neither adds a class
        // path nor restricts whether the plugin is active.
        if (config) {
          TRY(require_relative_path(std::string(*config), "optional plugin config"));
          TRY(charge(budget, dependency.size(), config->size(), "optional config size overflow"));
          descriptor.optional_configurations.emplace_back(dependency, std::string(*config));
        }
      } else {
        if (config) {
          return inputs_failure(
              fmt::format("plugin `{}` has a config file on a required dependency", descriptor.identity));
        }
        TRY(add_required(dependency));
      }
    } else if (child.has_local_name("dependencies")) {
      // The names of these child elements are not looked at: each one counts as a required
      // dependency.
      for (const xml_metadata::Node dependency : child.children()) {
        if (!dependency.is_element()) continue;
        // A present id wins over name even when it is blank, so an empty id next to a filled name
        // is still refused below.
        const auto named = dependency.attribute("id") ? dependency.attribute("id") : dependency.attribute("name");
        const std::string value(text::trim(named.value_or("")));
        if (value.empty()) {
          return inputs_failure(fmt::format("plugin `{}` has an invalid structured dependency", descriptor.identity));
        }
        TRY(add_required(value));
      }
    }
  }
  descriptor.compile_classpaths = TRY(compile_classpaths_from_document(*document, "plugin descriptor", budget));
  return std::optional<BundledPluginDescriptor>(std::move(descriptor));
}

// Paths are recorded without checking that they exist, so the fingerprint can also cover a file
// that is absent now. For the file `x.xml` they are `x.xml` and `META-INF/x.xml` under the plugin
// directory, the same two loose places that locate_optional_config reads. A change to one list of
// places has to be made in the other.
Status add_optional_candidates(const BundledPluginDescriptor& descriptor,
                               std::set<fs::path, path_root_index::ComponentLess>& candidates, GraphBudget& budget) {
  for (const auto& [dependency, file] : descriptor.optional_configurations) {
    TRY(require_relative_path(file, "optional plugin config"));
    for (const fs::path& candidate : {descriptor.directory / file, descriptor.directory / "META-INF" / file}) {
      if (candidates.contains(candidate)) continue;
      TRY(budget.admit(candidate.native().size()));
      // Repeated paths have already been skipped, so exactly 16,384 distinct paths fit and the
      // next new one is refused.
      if (candidates.size() == kMaxOptionalCandidates) {
        return inputs_failure("capability optional inputs exceed their safety bound");
      }
      candidates.insert(candidate);
    }
  }
  return ok();
}

// Both vectors grow together in retain_contribution: list is the result in order of first
// appearance, and seen is what new JARs are compared with.
struct Contributions {
  std::vector<fs::path> list;
  std::vector<fs::path> seen;
};

// Turns one class path entry into a JAR under the plugin's lib and keeps it once. Duplicates are
// judged on the path that validation returns, not on the text of the entry. They return before the
// count and the budget are touched, so a repeat is accepted even when the list is full.
Status retain_contribution(const fs::path& plugin, std::string_view entry, Contributions& contributions,
                           GraphBudget& budget) {
  TRY(require_relative_path(std::string(entry), "compile-server plugin classpath"));
  const fs::path library = TRY(canonical_directory(plugin / "lib", "bundled plugin library"));
  fs::path jar =
      TRY(validate_external_jar(library / std::string(entry), library, "compile-server plugin classpath entry"));
  if (std::any_of(contributions.seen.begin(), contributions.seen.end(),
                  [&](const fs::path& seen) { return same_path_components(seen, jar); })) {
    return ok();
  }
  if (contributions.list.size() == kMaxContributions) {
    return inputs_failure("capability contributions exceed their safety bound");
  }
  // The path is stored in both vectors and is therefore charged twice: 100 bytes cost 200.
  TRY(charge(budget, jar.native().size(), jar.native().size(), "contribution path size overflow"));
  contributions.seen.push_back(jar);
  contributions.list.push_back(std::move(jar));
  return ok();
}

// The one source of an active optional configuration, parsed.
Result<xml_metadata::Document> locate_optional_config(const fs::path& plugin, const std::string& file,
                                                      const std::string& plugin_identity) {
  TRY(require_relative_path(file, "optional plugin config"));
  std::optional<std::string> found;
  const auto offer = [&](std::string bytes) -> Status {
    return retain_unique_descriptor(found, std::move(bytes), "active optional plugin config is ambiguous");
  };
  // All places are searched even after a hit, so that two sources are reported as ambiguous rather
  // than one silently winning. For `a.xml` these are two loose paths and, in each JAR, the entries
  // `a.xml` and `META-INF/a.xml`.
  for (const fs::path& candidate : {plugin / file, plugin / "META-INF" / file}) {
    if (!exists_following(candidate)) continue;
    auto contents = TRY(read_stable_fingerprint_file(candidate, "optional plugin config", kMetadataMaxBytes, false));
    TRY(offer(std::move(contents.bytes)));
  }
  for (const fs::path& jar : TRY(library_jars(plugin, "optional plugin config JAR"))) {
    for (const std::string& name : {file, "META-INF/" + file}) {
      auto entry = TRY(jar_entry::read(jar, name, kMetadataMaxBytes));
      if (entry) TRY(offer(std::move(*entry)));
    }
  }
  // Absence is an error here, because this is called only when the dependency that activates the
  // configuration is present.
  if (!found) {
    return inputs_failure(
        fmt::format("active optional plugin config `{}` is missing from plugin `{}`", file, plugin_identity));
  }
  const std::string label = fmt::format("optional plugin config `{}`", file);
  if (!text::is_valid_utf8(*found)) return inputs_failure(fmt::format("{} is not UTF-8", label));
  auto document = xml_metadata::parse(*found);
  if (!document) return inputs_failure(fmt::format("invalid {}: {}", label, document.error().text()));
  return std::move(*document);
}

}  // namespace

std::optional<std::string> parse_plugin_descriptor(const xml_metadata::Node& element, std::string_view local_name) {
  const auto child = element.first_child_element(local_name);
  if (!child) return std::nullopt;
  const std::string_view value = text::trim(child->text().value_or(""));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Collects entries from matching elements at any depth and splits each attribute at semicolons.
// "a.jar; b.jar" gives "a.jar" and "b.jar". Order and duplicates are kept; retain_contribution
// removes the duplicates later.
Result<std::vector<std::string>> compile_classpaths_from_document(const xml_metadata::Document& document,
                                                                  std::string_view label, GraphBudget& budget) {
  std::vector<std::string> entries;
  for (const xml_metadata::Node node : document.root().descendants()) {
    if (!node.is_element() || node.local_name() != "compileServer.plugin") continue;
    const std::string_view classpath = text::trim(node.attribute("classpath").value_or(""));
    if (classpath.empty()) return inputs_failure(fmt::format("{} has a compileServer.plugin without classpath", label));
    std::string_view rest = classpath;
    while (true) {
      const std::size_t separator = rest.find(';');
      const std::string_view part = text::trim(rest.substr(0, separator));
      // Empty parts are refused too, so a trailing semicolon as in "a.jar;" makes the whole
      // document fail.
      if (!identity_ok(part, 2'048))
        return inputs_failure(fmt::format("{} has an invalid compile-server classpath", label));
      // The count runs over all matching elements of one document, not over a single attribute.
      if (entries.size() == kMaxClasspathEntries) {
        return inputs_failure(fmt::format("{} compile-server classpath exceeds its safety bound", label));
      }
      TRY(budget.admit(part.size()));
      entries.emplace_back(part);
      if (separator == std::string_view::npos) break;
      rest.remove_prefix(separator + 1);
    }
  }
  return entries;
}

Result<std::set<std::string>> read_disabled_plugins(const fs::path& idea_config_root) {
  const fs::path path = idea_config_root / "disabled_plugins.txt";
  struct stat status {};
  // lstat does not follow links, so a symbolic link fails the regular-file test below. A missing
  // file means that nothing is disabled; any other error is reported, so an unreadable list is not
  // mistaken for an empty one.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::set<std::string>();
    return inputs_failure(
        fmt::format("cannot inspect `{}`: {}", paths::display(path), IoError::from_errno(errno).text()));
  }
  if (!S_ISREG(status.st_mode)) return inputs_failure("disabled_plugins.txt is not a regular non-symlink file");
  const std::string contents = TRY(read_bounded_regular_utf8(path, "disabled IDE plugins"));
  std::set<std::string> disabled;
  std::string_view rest = contents;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    // A carriage return is removed here only as part of a line ending; a last line without a
    // newline goes to the trim unchanged.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    if (line.size() > 512 || text::has_control_or_invalid(line)) {
      return inputs_failure("disabled IDE plugin identity is malformed");
    }
    disabled.emplace(line);
    // Tested after the insertion and on the set, so repeated lines do not count towards the limit.
    if (disabled.size() > kMaxDisabled) return inputs_failure("disabled IDE plugin set exceeds its safety bound");
  }
  return disabled;
}

// Picks the active plugins, removes those whose required dependencies fail, and then collects the
// JARs of the rest. Descriptors are taken by value because they are moved into a map keyed by
// identity.
Result<std::vector<fs::path>> compile_server_contributions_from_descriptors(
    const IdeProductIdentity& identity, const std::set<std::string>& disabled,
    std::vector<BundledPluginDescriptor> descriptors, GraphBudget& budget) {
  std::map<std::string, BundledPluginDescriptor> by_identity;
  for (BundledPluginDescriptor& descriptor : descriptors) {
    // The key is copied first, because the descriptor that holds it is moved in the same call.
    std::string key = descriptor.identity;
    if (!by_identity.emplace(std::move(key), std::move(descriptor)).second) {
      return inputs_failure("bundled IDE plugin descriptors contain a duplicate id");
    }
  }
  std::set<std::string> active;
  for (const std::string& plugin : identity.bundled_plugins) {
    // A plugin listed by the product but without a parsed descriptor is left out, so the
    // by_identity.at calls below always find their entry.
    if (by_identity.contains(plugin) && !disabled.contains(plugin)) active.insert(plugin);
  }
  // For a plugin with a descriptor, being active decides. Names without one are accepted when the
  // product lists them as a module or bundled plugin id. The lambda reads active by reference, so
  // each pass sees the removals of the one before.
  const auto satisfied = [&](const std::string& dependency) {
    if (disabled.contains(dependency)) return false;
    if (by_identity.contains(dependency)) return active.contains(dependency);
    return identity.modules.contains(dependency) || identity.bundled_plugin_ids.contains(dependency);
  };
  // Repeats until nothing changes, since removing one plugin can break another. If A requires B, B
  // requires C and C is disabled, the first pass removes B, the second A, and the third finds
  // nothing. Each pass that continues shrinks the set, so the loop ends. Two plugins that require
  // only each other both stay.
  while (true) {
    // Removals are gathered first, because erasing from the set while iterating over it would
    // invalidate the iterator.
    std::vector<std::string> removed;
    for (const std::string& plugin : active) {
      const auto& required = by_identity.at(plugin).required_dependencies;
      if (!std::all_of(required.begin(), required.end(), satisfied)) removed.push_back(plugin);
    }
    if (removed.empty()) break;
    for (const std::string& plugin : removed) active.erase(plugin);
  }
  // Not interchangeable with satisfied: here a name in identity.modules counts whatever the state
  // of a plugin with the same name.
  const auto present = [&](const std::string& dependency) {
    if (!disabled.contains(dependency) && active.contains(dependency)) return true;
    return identity.modules.contains(dependency) ||
           (identity.bundled_plugin_ids.contains(dependency) && !by_identity.contains(dependency));
  };
  Contributions contributions;
  // Walks the product's own list rather than the active set, so that list sets the order of the
  // result. Within a plugin, the entries of the primary descriptor come before those of its
  // optional configurations.
  for (const std::string& plugin : identity.bundled_plugins) {
    if (!active.contains(plugin)) continue;
    const BundledPluginDescriptor& descriptor = by_identity.at(plugin);
    for (const std::string& entry : descriptor.compile_classpaths) {
      TRY(retain_contribution(descriptor.directory, entry, contributions, budget));
    }
    for (const auto& [dependency, file] : descriptor.optional_configurations) {
      if (!present(dependency)) continue;
      const xml_metadata::Document config =
          TRY(locate_optional_config(descriptor.directory, file, descriptor.identity));
      const std::vector<std::string> entries =
          TRY(compile_classpaths_from_document(config, fmt::format("optional plugin config `{}`", file), budget));
      for (const std::string& entry : entries)
        TRY(retain_contribution(descriptor.directory, entry, contributions, budget));
    }
  }
  return contributions.list;
}

Result<CapturedCapabilityInputs> capture_capability_inputs_with_hook(const fs::path& ide_home,
                                                                     const fs::path& plugin_root,
                                                                     const fs::path& idea_config_root,
                                                                     const IdeProductIdentity& expected) {
  const fingerprint::Inventory first = TRY(fingerprint::inventory(ide_home, plugin_root, idea_config_root));
  // The caller chose its identity earlier; if the product on disk no longer matches, the active
  // set would be worked out for the wrong product.
  if (TRY(read_product_identity(ide_home)) != expected) {
    return inputs_failure("selected IDE product identity changed before dynamic probing");
  }
  const std::set<std::string> disabled = TRY(read_disabled_plugins(idea_config_root));
  // Shared by all descriptors and optional configurations, so many small plugins together can use
  // it up.
  GraphBudget budget;
  std::vector<BundledPluginDescriptor> descriptors;
  std::set<fs::path, path_root_index::ComponentLess> candidates;
  for (const fs::path& plugin : first.plugin_directories) {
    const auto bytes = TRY(primary_descriptor(plugin));
    if (!bytes) continue;
    auto descriptor = TRY(parse_descriptor(*bytes, plugin, budget));
    if (!descriptor) continue;
    TRY(add_optional_candidates(*descriptor, candidates, budget));
    descriptors.push_back(std::move(*descriptor));
  }
  // Fixes the paths in component order, so both fingerprints below cover the same list in the same
  // order.
  const std::vector<fs::path> optional_list(candidates.begin(), candidates.end());
  const std::string optional_digest = TRY(fingerprint::optional_candidates(optional_list));
  const std::vector<fs::path> contributed =
      TRY(compile_server_contributions_from_descriptors(expected, disabled, std::move(descriptors), budget));
  if (contributed.size() > kMaxContributions)
    return inputs_failure("capability contributions exceed their safety bound");
  const std::string contributions_digest = TRY(fingerprint::contributions(contributed));

  // All descriptor, configuration and JAR lookups lie between the two looks. Taking the second one
  // earlier would leave the later reads uncovered.
  const fingerprint::Inventory second = TRY(fingerprint::inventory(ide_home, plugin_root, idea_config_root));
  const std::string optional_again = TRY(fingerprint::optional_candidates(optional_list));
  const std::string contributions_again = TRY(fingerprint::contributions(contributed));
  if (second.digest != first.digest || optional_again != optional_digest ||
      contributions_again != contributions_digest) {
    return inputs_failure("dynamic JPS capability inputs changed during dependency discovery");
  }
  CapturedCapabilityInputs captured;
  captured.witness.optional_candidates = optional_list;
  captured.witness.contribution_paths = contributed;
  // The digests of the first look are used, which at this point equal those of the second. The
  // path lists go into the witness as well, so resolve can have the same inputs checked again
  // after its probe.
  captured.witness.digest = combine_capability_fingerprints(first.digest, optional_digest, contributions_digest);
  captured.contribution_paths = contributed;
  return captured;
}

}  // namespace velmora::headless_jps::dynamic_capability
