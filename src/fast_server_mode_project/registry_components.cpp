/*
 * Checks the XML registry files of the rating warm-up plugin and of six optional startup plugins,
 * and plans the changes that bring them to their managed values; it writes nothing itself. An
 * existing file is read, checked for UTF-8, parsed, held against a strict expected shape, and only
 * then given edits to single attributes, so the rest of its bytes stays as found. In both
 * components the files stand or fall together: one problem withholds all mutations. The guards
 * carry the bytes that were seen, so that a writer can tell whether a file has changed since.
 */
#include "fast_server_mode_project/registry_components.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/report.hpp"
#include "fast_server_mode_project/warmup_sources.hpp"
#include "fast_server_mode_project/xml_edits.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace {

using xml_metadata::Node;
using xml_metadata::NodeKind;

constexpr std::string_view kWarmupId = "async_ratebook_warmup";
constexpr std::string_view kWarmupTitle = "Asynchronous rating warmup";
constexpr std::string_view kWarmupEffect =
    "Installs and enables the shared PolicyCenter background warmup with a 15-second delay after the startup safe "
    "point. It defers rate-book, cost-subtype, rating-source, and Dev parameter-set work, skips disabled rate-book "
    "preload, and avoids the startup wrapper's VM-wide full GC in the UI window.";
constexpr std::string_view kOptionalId = "optional_startup_plugins";
constexpr std::string_view kOptionalTitle = "Optional startup plugins suppressed";
constexpr std::string_view kWarmupGosuClass = "gw.rating.startup.AsyncRateBookWarmupStartablePlugin";

// One table serves both the generated file and the check of an existing one. Order matters only
// for generating; an existing file may list the params in another order. Adding a row also raises
// the expected count, so files with the present six params would then be refused.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kWarmupParams = {{
    {"delaySeconds", "15"},
    {"enableInProd", "false"},
    {"deferRateBookWarmup", "true"},
    {"deferPrimeCostSubtypesWarmup", "true"},
    {"deferRatingSourceWarmup", "true"},
    {"deferDevParameterSetWarmup", "true"},
}};

// Used only for report texts, where the closing slash is cut off. The paths in the table below are
// spelled out in full, so both have to change together.
constexpr std::string_view kRegistryDir = "modules/configuration/config/plugin/registry/";
// In the first five entries the audited and the managed class are equal, so only the `disabled`
// attribute changes. The last one is not a search plugin: its class is swapped and `disabled` is
// not looked at. The flag at the end of an entry selects between the two.
constexpr std::array<OptionalStartupPlugin, 6> kOptionalPlugins = {{
    {"modules/configuration/config/plugin/registry/AccountSearchPlugin.gwp", "AccountSearchPlugin", "IStartablePlugin",
     "com.tarnwick.pc.solr.search.account.AccountSearchPlugin", "com.tarnwick.pc.solr.search.account.AccountSearchPlugin",
     true},
    {"modules/configuration/config/plugin/registry/BondObligationSearchPlugin.gwp", "BondObligationSearchPlugin",
     "IStartablePlugin", "com.tarnwick.pc.solr.search.bobligation.BondObligationSearchPlugin",
     "com.tarnwick.pc.solr.search.bobligation.BondObligationSearchPlugin", true},
    {"modules/configuration/config/plugin/registry/ContactSearchPlugin.gwp", "ContactSearchPlugin", "IStartablePlugin",
     "com.tarnwick.pc.solr.search.contact.ContactSearchPlugin", "com.tarnwick.pc.solr.search.contact.ContactSearchPlugin",
     true},
    {"modules/configuration/config/plugin/registry/OrgProducerCodeSearchPlugin.gwp", "OrgProducerCodeSearchPlugin",
     "IStartablePlugin", "com.tarnwick.pc.solr.search.orgproducercode.OrgProducerCodeSearchPlugin",
     "com.tarnwick.pc.solr.search.orgproducercode.OrgProducerCodeSearchPlugin", true},
    {"modules/configuration/config/plugin/registry/PendingRenewalSearchPlugin.gwp", "PendingRenewalSearchPlugin",
     "IStartablePlugin", "com.tarnwick.pc.solr.search.pendingrenewals.PendingRenewalSearchPlugin",
     "com.tarnwick.pc.solr.search.pendingrenewals.PendingRenewalSearchPlugin", true},
    {"modules/configuration/config/plugin/registry/IETLProductModelLoaderPlugin.gwp", "IETLProductModelLoaderPlugin",
     "IETLProductModelLoaderPlugin", "gw.plugin.etlprodmodloader.impl.ETLProductModelLoaderPlugin",
     "gw.plugin.etlprodmodloader.impl.ETLProductModelLoaderEmptyPlugin", false},
}};

bool whitespace_only(std::string_view text) { return text::trim(text).empty(); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : std::string(separator)) + part;
  return out;
}

// Returns the attribute and not just its value because the edits need its `value_range`. A
// prefixed attribute of the same local name does not count, and null means absent.
const xml_metadata::Attribute* unqualified_attribute(const Node& node, std::string_view name) {
  for (const auto& attribute : node.attributes()) {
    if (!attribute.has_prefix() && attribute.local_name() == name) return &attribute;
  }
  return nullptr;
}

// A namespace in scope of any element, a prefixed attribute, or a declaration in a start tag.
bool uses_namespaces(const xml_metadata::Document& document, std::string_view bytes) {
  for (const auto node : document.root().descendants()) {
    if (!node.is_element()) continue;
    if (!node.namespace_uri().empty()) return true;
    for (const auto& attribute : node.attributes()) {
      if (attribute.has_prefix() || !node.attribute_namespace_uri(attribute).empty()) return true;
    }
    // The start tag runs from the element's start to its first child, or to its end when it has
    // none. Searching that stretch for the plain text also finds a declaration that nothing uses;
    // an attribute value containing the word is refused as well.
    const auto first = node.first_child();
    const std::size_t tag_end = first ? first->range().start : node.range().end;
    if (bytes.substr(node.range().start, tag_end - node.range().start).find("xmlns") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// A processing instruction or non-white-space text among the node's children.
bool has_stray_content(const Node& node) {
  for (const auto child : node.children()) {
    if (child.kind() == NodeKind::processing_instruction) return true;
    if (child.is_text() && !whitespace_only(child.text().value_or(""))) return true;
  }
  return false;
}

struct Implementation {
  std::size_t gosu_count = 0;
  std::size_t element_children = 0;
  std::optional<Node> gosu;  // the single direct, unqualified plugin-gosu
};
// Counts by local name through the whole document, so a nested or prefixed plugin-gosu makes the
// result ambiguous instead of going unnoticed. A root with one plugin-gosu and one other element
// gives a `gosu_count` of 1, an `element_children` of 2 and no `gosu`.
Implementation implementation_of(const xml_metadata::Document& document, const Node& root) {
  Implementation found;
  std::optional<Node> only_child;
  for (const auto child : root.children()) {
    if (!child.is_element()) continue;
    ++found.element_children;
    only_child = child;
  }
  std::optional<Node> gosu;
  for (const auto node : document.root().descendants()) {
    if (node.is_element() && node.local_name() == "plugin-gosu") {
      ++found.gosu_count;
      gosu = node;
    }
  }
  // With both counts at one, comparing the nodes proves that the plugin-gosu is the root's direct
  // child and not something deeper inside another element. The order matters: the counts guarantee
  // a value before it is dereferenced.
  if (found.element_children == 1 && found.gosu_count == 1 && gosu == only_child &&
      gosu->tag_name() == "plugin-gosu" && gosu->namespace_uri().empty()) {
    found.gosu = gosu;
  }
  return found;
}

bool is_unqualified_param(const Node& node) { return node.is_element() && node.tag_name() == "param"; }

// Comments and white space are the only content let through, so a param carries its setting in
// attributes alone.
bool param_body_is_plain(const Node& param) {
  for (const auto child : param.children()) {
    if (child.is_element() || child.kind() == NodeKind::processing_instruction) return false;
    if (child.is_text() && !whitespace_only(child.text().value_or(""))) return false;
  }
  return true;
}

// The value is inserted as it is, without XML escaping. That fits the managed values, which
// consist of letters, digits and dots; a value with quotes or an ampersand would need escaping
// first.
XmlEdit value_edit(const xml_metadata::Attribute& attribute, std::string_view value) {
  return {attribute.value_range.start, attribute.value_range.end, std::string(value)};
}

// The registry part of the warm-up: an analysis with the sub-component's status and warning.
ComponentAnalysis registry_part(std::string status, std::optional<std::string> warning,
                                std::optional<FileMutation> mutation, std::optional<std::string> guard_bytes,
                                bool guarded) {
  ComponentAnalysis part;
  part.report.id = std::string(kWarmupId);
  part.report.title = "Asynchronous rating warmup registry";
  part.report.scope = "project";
  // Has to come before the next line, which moves `status` away.
  part.report.active = status == "active";
  part.report.status = std::move(status);
  part.report.warning = std::move(warning);
  part.report.relative_paths = {std::string(kAsyncWarmupRegistryPath)};
  if (mutation) part.mutations.push_back(std::move(*mutation));
  // A guard without bytes is not the same as no guard: it records that the file was absent.
  // `guarded` is false only for a file that could not be read, where there is nothing to compare
  // with later.
  if (guarded) part.guards.push_back({std::string(kAsyncWarmupRegistryPath), std::move(guard_bytes)});
  return part;
}

ComponentAnalysis analyze_warmup_registry(const std::filesystem::path& root) {
  const std::string path(kAsyncWarmupRegistryPath);
  auto read = read_optional_project_file(root, path);
  if (!read) {
    return registry_part(
        "warning",
        fmt::format("`{}` is unavailable; this optimization was not activated: {}", path, read.error().text()),
        std::nullopt, std::nullopt, false);
  }
  // An absent registry is planned as a whole new file, whose before-image is absent too.
  if (!*read) {
    return registry_part("inactive", std::nullopt, FileMutation{path, std::nullopt, managed_async_warmup_registry()},
                         std::nullopt, true);
  }
  // Kept as a named string for the whole function because the document is parsed from it and the
  // edit ranges are offsets into it.
  const std::string bytes = std::move(**read);
  const auto refuse = [&](std::string text) { return registry_part("warning", std::move(text), std::nullopt, bytes, true); };
  if (!text::is_valid_utf8(bytes)) return refuse(fmt::format("`{}` is not valid UTF-8", path));
  auto document = parse_recipe_xml(bytes);
  if (!document) return refuse(fmt::format("`{}` is malformed XML: {}", path, document.error().text()));
  if (uses_namespaces(*document, bytes)) {
    return refuse("The allowlisted registry file contains a namespace declaration or namespaced attribute.");
  }
  const Node plugin = document->root_element();
  if (plugin.tag_name() != "plugin" || plain_attribute(plugin, "name") != "AsyncRateBookWarmupPlugin") {
    return refuse("The allowlisted registry file does not declare an unqualified AsyncRateBookWarmupPlugin root.");
  }
  if (has_stray_content(plugin)) {
    return refuse(
        "The allowlisted registry root unexpectedly contains a processing instruction or non-whitespace text.");
  }
  // Findings about values are collected from here on so that one message can name several, while
  // findings about shape still end the analysis at once. The edits gathered alongside are dropped
  // when any problem is left.
  std::vector<std::string> problems;
  std::vector<XmlEdit> edits;
  if (const auto* interface_attribute = unqualified_attribute(plugin, "interface"); interface_attribute == nullptr) {
    problems.emplace_back("plugin has no interface attribute");
  } else if (interface_attribute->value != "IStartablePlugin") {
    edits.push_back(value_edit(*interface_attribute, "IStartablePlugin"));
  }
  const auto implementation = implementation_of(*document, plugin);
  if (!implementation.gosu) {
    return refuse(fmt::format(
        "The allowlisted registry file has an unsupported or ambiguous implementation: expected exactly one direct, "
        "unqualified plugin-gosu and no alternate implementation elements, found {} plugin-gosu element(s) and {} "
        "direct implementation element(s).",
        implementation.gosu_count, implementation.element_children));
  }
  const Node gosu = *implementation.gosu;
  if (plain_attribute(gosu, "gosuclass") != kWarmupGosuClass) {
    return refuse("The allowlisted registry file has an unsupported plugin-gosu class.");
  }
  std::vector<Node> params;
  for (const auto child : gosu.children()) {
    if (is_unqualified_param(child)) {
      params.push_back(child);
    } else if (child.kind() != NodeKind::comment && !(child.is_text() && whitespace_only(child.text().value_or("")))) {
      return refuse(
          "The allowlisted plugin-gosu unexpectedly contains a non-param child, processing instruction, or "
          "non-whitespace text.");
    }
  }
  // An empty list passes this test; the count check below catches it.
  if (!std::all_of(params.begin(), params.end(), param_body_is_plain)) {
    return refuse("The allowlisted plugin-gosu contains a nested or executable param body.");
  }
  std::set<std::string_view> names;
  bool named = true;
  for (const auto& param : params) {
    const auto name = plain_attribute(param, "name");
    if (!name) {
      named = false;
    } else {
      names.insert(*name);
    }
  }
  std::set<std::string_view> audited;
  for (const auto& [name, value] : kWarmupParams) audited.insert(name);
  // Size and set are both needed. Six params with one name used twice give only five names; all
  // six names plus one repeat give the right set but the wrong size.
  if (params.size() != kWarmupParams.size() || !named || names != audited) {
    problems.push_back(fmt::format(
        "plugin-gosu must contain exactly {} direct, unqualified params with the audited unique names",
        kWarmupParams.size()));
  }
  // The comparison is exact: `true` is switched to `false`, `false` stays, and a spelling such as
  // `TRUE` is a problem, unlike the param values below, where ASCII case is ignored.
  if (const auto* disabled = unqualified_attribute(gosu, "disabled"); disabled == nullptr) {
    problems.emplace_back("plugin-gosu has no disabled attribute");
  } else if (disabled->value == "true") {
    edits.push_back(value_edit(*disabled, "false"));
  } else if (disabled->value != "false") {
    problems.push_back(
        fmt::format("plugin-gosu disabled value `{}` is neither audited `true` nor managed `false`", disabled->value));
  }
  for (const auto& [name, managed] : kWarmupParams) {
    std::vector<Node> matching;
    for (const auto& param : params) {
      if (plain_attribute(param, "name") == name) matching.push_back(param);
    }
    if (matching.size() != 1) {
      problems.push_back(fmt::format("`{}` expected once, found {}", name, matching.size()));
      continue;
    }
    const auto* value = unqualified_attribute(matching.front(), "value");
    if (value == nullptr) {
      problems.push_back(fmt::format("`{}` has no value attribute", name));
    } else if (!text::ascii_iequals(value->value, managed)) {
      // A `TRUE` where `true` is managed counts as equal and is left alone, while a delay of 30 is
      // replaced by 15.
      edits.push_back(value_edit(*value, managed));
    }
  }
  if (!problems.empty()) {
    return refuse(fmt::format("Fast Server Mode did not change the common registry file: {}.", joined(problems, "; ")));
  }
  if (edits.empty()) return registry_part("active", std::nullopt, std::nullopt, bytes, true);
  // The edits go in together because their ranges refer to the original bytes; applied one by one,
  // the first change of length would shift the rest.
  auto edited = apply_xml_edits(bytes, std::move(edits));
  if (!edited) return refuse(edited.error().text());
  return registry_part("inactive", std::nullopt, FileMutation{path, bytes, std::move(*edited)}, bytes, true);
}

// Without a slash `rfind` gives `npos`, and adding 1 wraps to 0, so the whole text is returned.
std::string file_name_of(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

}  // namespace

// The text must satisfy `analyze_warmup_registry` with no edit left, or a freshly written file
// would be planned again. The params come from the shared table, but the interface, name and class
// are spelled out here and have to be kept equal to what the check expects.
std::string managed_async_warmup_registry() {
  std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<plugin\n"
      "  interface=\"IStartablePlugin\"\n"
      "  name=\"AsyncRateBookWarmupPlugin\">\n"
      "  <plugin-gosu\n"
      "    disabled=\"false\"\n"
      "    gosuclass=\"gw.rating.startup.AsyncRateBookWarmupStartablePlugin\">\n";
  for (const auto& [name, value] : kWarmupParams) {
    text += fmt::format("    <param name=\"{}\" value=\"{}\"/>\n", name, value);
  }
  return text + "  </plugin-gosu>\n</plugin>\n";
}

ComponentAnalysis analyze_async_ratebook_warmup(const std::filesystem::path& root) {
  auto plugin = analyze_async_warmup_plugin_source(root);
  auto primer = analyze_ratebook_primer_source(root);
  auto registry = analyze_warmup_registry(root);
  std::vector<std::string> problems;
  for (const auto* problem : {&plugin.warning, &primer.warning, &registry.report.warning}) {
    if (*problem && std::find(problems.begin(), problems.end(), **problem) == problems.end()) {
      problems.push_back(**problem);
    }
  }
  const bool planned = plugin.mutation || primer.mutation || !registry.mutations.empty();
  // The extra sentence appears only if an edit is really withheld.
  if (!problems.empty() && planned) {
    problems.emplace_back(
        "No asynchronous rating warmup files were changed because every source and registry part must pass the same "
        "atomic preflight.");
  }
  ComponentAnalysis analysis;
  // The order is kept up to the write: both Gosu sources come before the registry, because
  // `write_enable_edit` validates the installed sources before it touches the registry file.
  if (problems.empty()) {
    if (plugin.mutation) analysis.mutations.push_back(std::move(*plugin.mutation));
    if (primer.mutation) analysis.mutations.push_back(std::move(*primer.mutation));
    for (auto& mutation : registry.mutations) analysis.mutations.push_back(std::move(mutation));
  }
  // Guards are passed on even when there are problems, unlike the mutations.
  if (plugin.guard) analysis.guards.push_back(std::move(*plugin.guard));
  if (primer.guard) analysis.guards.push_back(std::move(*primer.guard));
  for (auto& guard : registry.guards) analysis.guards.push_back(std::move(guard));
  const bool all_active = plugin.complete && primer.complete && registry.report.status == "active";
  std::string status = !problems.empty() ? "warning" : all_active ? "active" : "inactive";
  // Filled by position, so the order has to match the fields of the report type. `status` is
  // copied and not moved because a later field still compares it.
  analysis.report = {std::string(kWarmupId),
                     std::string(kWarmupTitle),
                     std::string(kWarmupEffect),
                     "project",
                     status,
                     status == "active",
                     false,
                     problems.empty() ? std::nullopt : std::optional(joined(problems, " ")),
                     {std::string(kAsyncWarmupPluginPath), std::string(kRatebookPrimerPath),
                      std::string(kAsyncWarmupRegistryPath)}};
  return analysis;
}

// There are three outcomes: a refusal, `AlreadyManaged`, or the complete new text. Checks go from
// encoding to shape to values, so an edit is built only for a file that fits `entry`. Refusal
// texts are phrases without a path, which the caller puts in front.
OptionalPluginOutcome optional_startup_plugin_replacement(const OptionalStartupPlugin& entry, std::string_view bytes) {
  const auto refuse = [](std::string text) { return OptionalPluginOutcome(PluginRefusal{std::move(text)}); };
  if (!text::is_valid_utf8(bytes)) return refuse("is not valid UTF-8");
  auto document = parse_recipe_xml(bytes);
  if (!document) return refuse(fmt::format("is malformed XML: {}", document.error().text()));
  const Node plugin = document->root_element();
  if (plugin.tag_name() != "plugin" || !plugin.namespace_uri().empty()) {
    return refuse("expected an unqualified `plugin` root element");
  }
  const auto name = plain_attribute(plugin, "name");
  const auto interface_name = plain_attribute(plugin, "interface");
  // A missing attribute compares unequal to the expected text, so it is refused here too and shown
  // as missing.
  if (name != entry.name || interface_name != entry.interface_name) {
    return refuse(fmt::format(
        "expected plugin name `{}` and interface `{}`, found name `{}` and interface `{}`", entry.name,
        entry.interface_name, name.value_or("<missing>"), interface_name.value_or("<missing>")));
  }
  if (has_stray_content(plugin)) {
    return refuse("the plugin root unexpectedly contains a processing instruction or non-whitespace text");
  }
  const auto implementation = implementation_of(*document, plugin);
  if (!implementation.gosu) {
    return refuse(fmt::format(
        "expected exactly one direct, unqualified `plugin-gosu` implementation and no alternate implementation "
        "elements, found {} plugin-gosu element(s) and {} direct implementation element(s)",
        implementation.gosu_count, implementation.element_children));
  }
  const Node gosu = *implementation.gosu;
  const auto* gosu_class = unqualified_attribute(gosu, "gosuclass");
  if (gosu_class == nullptr) return refuse("plugin-gosu has no unqualified `gosuclass` attribute");
  // Both classes are accepted so that a file already switched by an earlier run is recognised and
  // not refused.
  if (gosu_class->value != entry.audited_class && gosu_class->value != entry.managed_class) {
    return refuse(fmt::format("plugin-gosu class `{}` is not the audited original `{}` or managed `{}` class",
                              gosu_class->value, entry.audited_class, entry.managed_class));
  }
  for (const auto child : gosu.children()) {
    const bool blank = child.kind() == NodeKind::comment || (child.is_text() && whitespace_only(child.text().value_or("")));
    if (blank) continue;
    // A non-search entry allows nothing but comments and white space inside; a search entry also
    // allows plain params, whose names and values are not checked.
    if (!entry.search) {
      return refuse(
          "the ETL product-model loader plugin-gosu unexpectedly contains child elements, processing instructions, "
          "or non-whitespace text");
    }
    if (child.is_element() && !is_unqualified_param(child)) {
      return refuse("the search plugin-gosu contains a child other than a direct, unqualified `param`");
    }
    if (!child.is_element()) return refuse("the search plugin-gosu contains a processing instruction or non-whitespace text");
    if (!param_body_is_plain(child)) {
      return refuse(
          "a search plugin-gosu param contains nested elements, processing instructions, or non-whitespace text");
    }
  }
  std::vector<XmlEdit> edits;
  if (gosu_class->value != entry.managed_class) edits.push_back(value_edit(*gosu_class, entry.managed_class));
  if (entry.search) {
    const auto* disabled = unqualified_attribute(gosu, "disabled");
    if (disabled == nullptr) {
      constexpr std::string_view kStart = "<plugin-gosu";
      const std::size_t at = gosu.range().start;
      if (bytes.substr(at, kStart.size()) != kStart) {
        return refuse("plugin-gosu start tag could not be located for a bounded attribute edit");
      }
      // An empty range inserts instead of replacing. The tag opening is 12 characters long, so
      // with the element at offset 40 the text goes in at 52, ahead of the existing attributes;
      // its leading blank separates it from the tag name.
      edits.push_back({at + kStart.size(), at + kStart.size(), " disabled=\"true\""});
    } else if (disabled->value == "false") {
      edits.push_back(value_edit(*disabled, "true"));
    } else if (disabled->value != "true") {
      return refuse(fmt::format("plugin-gosu disabled value `{}` is neither audited `false` nor managed `true`",
                                disabled->value));
    }
  }
  if (edits.empty()) return AlreadyManaged{};
  auto edited = apply_xml_edits(bytes, std::move(edits));
  if (!edited) return refuse(edited.error().text());
  return std::move(*edited);
}

ComponentAnalysis analyze_optional_startup_plugins(const std::filesystem::path& root,
                                                   const std::optional<ProjectState>& state) {
  std::vector<std::string> listed;
  std::vector<std::string> phrases;
  std::vector<std::string> problems;
  std::vector<FileMutation> mutations;
  std::vector<FileGuard> guards;
  for (const auto& entry : kOptionalPlugins) {
    const std::string path(entry.path);
    auto read = read_optional_project_file(root, path);
    // Called for files that exist, cannot be read, or are missing although recorded; a plainly
    // missing one is left out of the report.
    const auto list = [&] {
      listed.push_back(path);
      phrases.push_back(entry.search ? fmt::format("sets disabled=\"true\" in {}", file_name_of(path))
                                     : fmt::format("switches {} to {}", file_name_of(path), entry.managed_class));
    };
    if (!read) {
      list();
      problems.push_back(fmt::format("`{}` could not be safely inspected: {}", path, read.error().text()));
      continue;
    }
    if (!*read) {
      guards.push_back({path, std::nullopt});
      // A file with a record was managed by the recipe before, so its absence is a problem and not
      // just a plugin that the project lacks.
      if (state && state->files.contains(path)) {
        list();
        problems.push_back(
            fmt::format("`{}` is missing even though Fast Server Mode still has restoration provenance for it", path));
      }
      continue;
    }
    list();
    guards.push_back({path, **read});
    auto outcome = optional_startup_plugin_replacement(entry, **read);
    // `AlreadyManaged` matches neither branch: the file is listed and guarded but adds no edit.
    if (auto* refusal = std::get_if<PluginRefusal>(&outcome)) {
      problems.push_back(fmt::format("`{}`: {}", path, refusal->text));
    } else if (auto* replacement = std::get_if<std::string>(&outcome)) {
      mutations.push_back({path, **read, std::move(*replacement)});
    }
  }
  ComponentAnalysis analysis;
  auto& report = analysis.report;
  report.id = std::string(kOptionalId);
  report.title = std::string(kOptionalTitle);
  report.scope = "project";
  // Nothing to suppress counts as active, so a project without these files can still be fully
  // optimized. The guards collected for the absent files are not passed on here.
  if (listed.empty()) {
    report.effect = fmt::format(
        "No audited optional startup registry entries are present under {}; Fast Server Mode leaves missing entries "
        "absent.",
        kRegistryDir.substr(0, kRegistryDir.size() - 1));
    report.status = "not_applicable";
    report.active = true;
    return analysis;
  }
  report.effect = fmt::format(
      "In {}, Fast Server Mode {}; only registry entries present in this PolicyCenter project are changed, and "
      "missing entries remain absent.",
      kRegistryDir.substr(0, kRegistryDir.size() - 1), joined(phrases, ", "));
  report.relative_paths = std::move(listed);
  // One problem discards the edits of the other files as well, and here the guards too.
  if (!problems.empty()) {
    problems.emplace_back(
        "No available optional startup plugin was changed because every available registry must pass the same atomic "
        "preflight.");
    report.status = "warning";
    report.active = false;
    report.warning = joined(problems, " ");
    return analysis;
  }
  // Reached only without problems, so having no edits left means that the files found are in the
  // managed state.
  report.active = mutations.empty();
  report.status = report.active ? "active" : "inactive";
  analysis.mutations = std::move(mutations);
  analysis.guards = std::move(guards);
  return analysis;
}

}  // namespace velmora::fast_server_mode_project
