/*
 * Looks up a project's run configurations by name, by type, by IntelliJ's selection or in
 * IntelliJ's order. Source files come in two groups, and the first group that yields a
 * configuration hides the other. Most lookups work on the decoded records of that group, while the
 * lookup by type and name walks the XML itself and decodes only its first match. Selection and
 * ordering both read references from component elements and compare them with records through one
 * shared matcher. The node matcher goes the other way, from a decoded record back to its element.
 */
#include "project/run_configuration_lookup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/application_type.hpp"
#include "project_run_configuration_inputs/decode.hpp"
#include "project_run_configuration_inputs/run_configuration_xml.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::project {
namespace {

namespace inputs = run_configuration_inputs;
using inputs::SourceGroup;

// The order is the precedence: the second group is consulted only when the first has no
// configurations.
constexpr SourceGroup kGroups[] = {SourceGroup::Idea, SourceGroup::ConfigurationEtc};

// Lets the reference scans pass over a file that has vanished or can't be examined. A file that
// passes this test but then fails to read or parse still fails the scan.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Absent equals only absent, so a missing attribute differs from an empty one. Once both sides
// agree on presence, testing `a` alone makes both dereferences valid.
bool same(std::optional<std::string_view> a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Whether `text` is exactly "{prefix}.{name}".
bool is_dotted(std::string_view text, std::string_view prefix, std::string_view name) {
  // The length test comes first: it keeps the index in range and stops prefix and name from
  // overlapping. `Application.Server` passes as 11 + 1 + 6 = 18 characters.
  return text.size() == prefix.size() + 1 + name.size() && text.starts_with(prefix) && text[prefix.size()] == '.' &&
         text.ends_with(name);
}

bool is_application(const IdeaRunConfiguration& c) { return c.is_application_configuration(); }

bool is_component_named(xml_metadata::Node node, bool order_manager_too) {
  if (!node.has_local_name("component")) return false;
  const auto name = node.attribute("name");
  return name && (*name == "RunManager" || (order_manager_too && *name == "ProjectRunConfigurationManager"));
}

// The files and decoded configurations of the active group.
struct ActiveGroup {
  std::vector<std::filesystem::path> files;
  std::vector<IdeaRunConfiguration> configurations;
};

// Both fields are replaced on each pass, so files and configurations come from the same group. If
// neither group has configurations, the files are those of the second group, and the reference
// scans still read them.
Result<ActiveGroup> active_group(const ZedorizidProject& project) {
  ActiveGroup group;
  for (const auto source_group : kGroups) {
    group.files = TRY(inputs::sources(project, source_group));
    group.configurations = TRY(inputs::decode_sources(group.files));
    if (!group.configurations.empty()) break;
  }
  return group;
}

// The trimmed, non-empty "selected" of the first RunManager component that has one.
Result<std::optional<std::string>> selected_reference(const std::vector<std::filesystem::path>& files) {
  for (const auto& path : files) {
    if (!metadata_readable(path)) continue;
    const auto document = TRY(inputs::read_run_configuration_document(path));
    for (const auto node : document.root().descendants()) {
      if (!is_component_named(node, false)) continue;
      const auto selected = node.attribute("selected");
      if (!selected) continue;
      const auto trimmed = text::trim(*selected);
      // A blank `selected` doesn't end the search; a later component or file may hold a usable
      // one.
      if (!trimmed.empty()) return std::optional<std::string>(std::string(trimmed));
    }
  }
  return std::optional<std::string>();
}

}  // namespace

// Goes through the whole active group even after a match, because a second match must turn the
// result into an ambiguity error.
Result<IdeaRunConfiguration> ZedorizidProject::find_run_configuration_by_type_and_name(std::string_view type,
                                                                                       std::string_view name) const {
  std::size_t matches = 0;
  std::optional<IdeaRunConfiguration> first;
  for (const auto source_group : kGroups) {
    const auto files = TRY(inputs::sources(*this, source_group));
    if (files.size() > inputs::kMaxSources) {
      return VelmoraError::message("project run-configuration source limit exceeded");
    }
    // Counts the named, non-template configurations of this group, whether or not they match. It
    // serves both the limit and the choice of group.
    std::size_t counted = 0;
    for (const auto& path : files) {
      const auto document = TRY(inputs::read_run_configuration_document(path));
      for (const auto element : run_configuration_nodes(document)) {
        const auto element_name = element.attribute("name");
        if (!element_name || is_template_configuration_node(element)) continue;
        // Tested before the increment, so exactly the maximum is accepted and the next
        // configuration fails.
        if (counted == inputs::kMaxConfigurations) {
          return VelmoraError::message("project run-configuration limit exceeded");
        }
        const bool has_main_class = read_option_value_ref(element, "MAIN_CLASS_NAME").has_value();
        if (*element_name == name &&
            inputs::matches_type(element.attribute("type"), element.attribute("factoryName"), has_main_class, type)) {
          // Later matches only raise the count for the error message; they are never decoded.
          if (++matches == 1) first = inputs::decode_configuration(path, element, *element_name);
        }
        ++counted;
      }
    }
    // One configuration of any name is enough to settle on this group. A name that exists only in
    // the second group is therefore reported missing when the first has other configurations.
    if (counted != 0) break;
  }
  if (matches == 0) return VelmoraError::MissingRunConfiguration{fmt::format("{} ({})", name, type)};
  if (matches > 1) {
    return VelmoraError::message(fmt::format(
        "ambiguous IntelliJ run configuration `{}` ({}): {} matching configurations were found; select a uniquely "
        "named Application before launch",
        name, type, matches));
  }
  // Exactly one match remains possible here, so `first` is set.
  return std::move(*first);
}

Result<std::vector<IdeaRunConfiguration>> ZedorizidProject::find_run_configurations() const {
  auto group = TRY(active_group(*this));
  return std::move(group.configurations);
}

// An Application wins over configurations of other types with the same name, even when they come
// earlier; otherwise the first of the others is returned. Duplicates are not an error here, unlike
// in the lookup by type and name.
Result<IdeaRunConfiguration> ZedorizidProject::find_run_configuration(std::string_view name) const {
  auto all = TRY(find_run_configurations());
  const IdeaRunConfiguration* fallback = nullptr;
  for (auto& c : all) {
    if (c.name != name) continue;
    if (is_application(c)) return std::move(c);
    if (fallback == nullptr) fallback = &c;
  }
  if (fallback == nullptr) return VelmoraError::MissingRunConfiguration{std::string(name)};
  // `fallback` points into the local vector, so the record is copied out before that goes away.
  return *fallback;
}

Result<std::optional<IdeaRunConfiguration>> ZedorizidProject::find_selected_run_configuration() const {
  auto group = TRY(active_group(*this));
  return find_selected_run_configuration_from(group.files, std::move(group.configurations));
}

// Takes the records by value so that matches can be moved out. No reference, or one that matches
// nothing, gives none; several matches are an error, since picking one would be a guess.
Result<std::optional<IdeaRunConfiguration>> ZedorizidProject::find_selected_run_configuration_from(
    const std::vector<std::filesystem::path>& files, std::vector<IdeaRunConfiguration> configurations) {
  const auto reference = TRY(selected_reference(files));
  if (!reference) return std::optional<IdeaRunConfiguration>();
  std::vector<IdeaRunConfiguration> matching;
  for (auto& c : configurations) {
    if (run_configuration_matches_selected_ref(c, *reference)) matching.push_back(std::move(c));
  }
  if (matching.empty()) return std::optional<IdeaRunConfiguration>();
  if (matching.size() > 1) {
    return VelmoraError::message(
        fmt::format("ambiguous selected IntelliJ run configuration `{}`: {} matching configurations were found; "
                    "select a uniquely named Application before launch",
                    *reference, matching.size()));
  }
  return std::optional<IdeaRunConfiguration>(std::move(matching.front()));
}

Result<std::optional<std::string>> ZedorizidProject::find_selected_application_run_configuration_name() const {
  const auto selected = TRY(find_selected_run_configuration());
  // A selected configuration of another type counts as no selection.
  if (!selected || !is_application(*selected)) return std::optional<std::string>();
  const auto name = text::trim(selected->name);
  if (name.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(name));
}

Result<std::vector<std::string>> ZedorizidProject::find_application_run_configuration_names() const {
  const auto group = TRY(active_group(*this));
  const auto references = TRY(run_configuration_order_refs_from_sources(group.files));

  std::vector<std::string> names;
  // Holds views into the records' names, which is sound because `group` is const and outlives the
  // set.
  std::set<std::string_view> taken;
  for (const auto& c : group.configurations) {
    if (!is_application(c)) continue;
    const auto name = text::trim(c.name);
    // Names are compared after trimming, so two that differ only in outer spaces give one entry,
    // at the place of the first.
    if (name.empty() || !taken.insert(name).second) continue;
    names.emplace_back(name);
  }

  // Sort keys: (no position, position) with references, else (not "Server"); then the
  // lower-case form, then the bytes.
  using Key = std::tuple<bool, std::size_t, std::string>;
  // False sorts before true. With references B, A and names A, B, C the keys begin (false, 1),
  // (false, 0) and (true, 0), giving B, A, C; names without a position follow alphabetically.
  // Without references, `Server` comes ahead of `alpha` because its flag is false.
  std::vector<std::pair<Key, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) {
    Key key;
    if (!references.empty()) {
      const auto position = application_order_index(name, group.configurations, references);
      key = {!position.has_value(), position.value_or(0), text::unicode_lower(name)};
    } else {
      key = {name != "Server", 0, text::unicode_lower(name)};
    }
    keyed.emplace_back(std::move(key), std::move(name));
  }
  // The pair compares the name itself last, so names with the same lower-case form, such as `Api`
  // and `api`, still get a fixed order.
  std::stable_sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, name] : keyed) out.push_back(std::move(name));
  return out;
}

// Returns the references of the first component that has any; lists from several components or
// files are never merged.
Result<std::vector<std::string>> run_configuration_order_refs_from_sources(
    const std::vector<std::filesystem::path>& files) {
  for (const auto& path : files) {
    if (!metadata_readable(path)) continue;
    const auto document = TRY(inputs::read_run_configuration_document(path));
    for (const auto component : document.root().descendants()) {
      if (!is_component_named(component, true)) continue;
      std::vector<std::string> references;
      for (const auto item : component.descendants()) {
        if (!item.has_local_name("item")) continue;
        // Checked before the item's value is looked at, so once the list is full even an item with
        // no value fails.
        if (references.size() == kMaxRunConfigurationOrderRefs) {
          return VelmoraError::message("project run-configuration order limit exceeded");
        }
        const auto value = item.attribute("itemvalue");
        if (!value) continue;
        const auto trimmed = text::trim(*value);
        if (!trimmed.empty()) references.emplace_back(trimmed);
      }
      // A component with only blank or missing values is passed over, and the search goes on.
      if (!references.empty()) return references;
    }
  }
  return std::vector<std::string>();
}

// Accepts the bare name or a name with a type in front, tried from the loosest form to the literal
// stored type and factory name. A blank reference matches nothing.
bool run_configuration_matches_selected_ref(const IdeaRunConfiguration& configuration, std::string_view reference) {
  const std::string_view ref = text::trim(reference);
  if (ref.empty()) return false;
  if (ref == configuration.name) return true;
  // Splitting at the first dot keeps dots in the name: `Application.My.App` gives the type
  // `Application` and the name `My.App`.
  if (const auto dot = ref.find('.'); dot != std::string_view::npos) {
    if (ref.substr(dot + 1) == configuration.name &&
        inputs::matches_type(configuration.configuration_type, configuration.factory_name,
                             configuration.main_class_name.has_value(), ref.substr(0, dot))) {
      return true;
    }
  }
  // Covers stored types that contain a dot themselves. For type `a.b` and name `c`, the split
  // above would see `a` and `b.c`, while this compares `a.b.c` as a whole.
  if (configuration.configuration_type && is_dotted(ref, *configuration.configuration_type, configuration.name)) {
    return true;
  }
  return configuration.factory_name && is_dotted(ref, *configuration.factory_name, configuration.name);
}

// Several Applications may share the name; the result is the lowest position that any of them
// matches.
std::optional<std::size_t> application_order_index(std::string_view name,
                                                   const std::vector<IdeaRunConfiguration>& configurations,
                                                   const std::vector<std::string>& references) {
  std::optional<std::size_t> best;
  for (const auto& c : configurations) {
    if (c.name != name || !is_application(c)) continue;
    for (std::size_t i = 0; i < references.size(); ++i) {
      if (run_configuration_matches_selected_ref(c, references[i])) {
        if (!best || i < *best) best = i;
        // Positions rise, so the first hit is the lowest for this record.
        break;
      }
    }
  }
  return best;
}

// Compares the options as well as the identity, so an element whose VM parameters or main class
// changed since decoding no longer matches. That keeps a rewrite from being prepared against a
// stale record.
bool run_configuration_node_matches(xml_metadata::Node element, const IdeaRunConfiguration& configuration) {
  const auto name = element.attribute("name");
  return name && *name == configuration.name && same(element.attribute("type"), configuration.configuration_type) &&
         same(element.attribute("factoryName"), configuration.factory_name) &&
         !is_template_configuration_node(element) &&
         same(read_option_value_ref(element, "VM_PARAMETERS"), configuration.vm_parameters) &&
         same(read_option_value_ref(element, "MAIN_CLASS_NAME"), configuration.main_class_name);
}

}  // namespace velmora::project

namespace velmora::project::run_configuration_inputs {

// Only the project's root matters for listing the sources.
Result<std::vector<std::filesystem::path>> sources(const ZedorizidProject& project, SourceGroup group) {
  return sources_under(project.root(), group);
}

}  // namespace velmora::project::run_configuration_inputs
