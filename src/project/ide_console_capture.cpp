/*
 * Reads and prepares the console capture settings of a run configuration, which live in two
 * places: an `output_file` child and a VM property. One query gathers every path named in either
 * place, and a stricter one gives a path only when both agree. The update uses the strict query to
 * see whether work is needed, then rewrites both places in memory; it returns the old and new XML
 * and leaves writing to the caller.
 */
#include "project/ide_console_capture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "paths/paths.hpp"
#include "project/plain_path.hpp"
#include "project/run_configuration_element.hpp"
#include "project/run_configuration_rewrite.hpp"
#include "project/vm_parameters.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "text/text.hpp"

namespace velmora::project {
namespace {

constexpr std::string_view kOutputFile = "output_file";

}  // namespace

// Collects loosely, ignoring `is_save` and duplicates: a child and a property both naming
// /p/a.log, plus a second property value /p/b.log, give two entries. VM parameters that can't be
// read add nothing, and the paths from children are still returned.
std::vector<std::string> IdeaRunConfiguration::ide_console_capture_references(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& child : children) {
    if (child.name != kOutputFile) continue;
    auto path = child.attributes.find("path");
    if (path != child.attributes.end() && !path->second.empty()) out.push_back(path->second);
  }
  if (auto values = extract_vm_property_values(vm_parameters.value_or(""), key)) {
    out.insert(out.end(), values->begin(), values->end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Gives a path only for a single `output_file` child, with no children or text of its own, that is
// marked for saving and whose path equals the one value of the property. A second child or a
// repeated property gives no path, even if the values match.
std::optional<std::string> IdeaRunConfiguration::consistent_ide_console_capture_path(std::string_view key) const {
  const IdeaRunConfigurationChild* only = nullptr;
  for (const auto& child : children) {
    if (child.name != kOutputFile) continue;
    if (only) return std::nullopt;
    only = &child;
  }
  if (!only || !only->children.empty() || only->text) return std::nullopt;
  auto is_save = only->attributes.find("is_save");
  auto path = only->attributes.find("path");
  if (is_save == only->attributes.end() || !text::ascii_iequals(is_save->second, "true")) return std::nullopt;
  if (path == only->attributes.end() || path->second.empty()) return std::nullopt;
  auto values = extract_vm_property_values(vm_parameters.value_or(""), key);
  if (!values || values->size() != 1 || values->front() != path->second) return std::nullopt;
  return path->second;
}

// All checks on the key, the source file and the capture target come before the XML is edited, so
// a refusal leaves nothing half prepared.
Result<ApplicationIdeConsoleCaptureUpdate> ZedorizidProject::prepare_application_ide_console_capture_update(
    const IdeaRunConfiguration& configuration, std::string_view key, const std::filesystem::path& capture) const {
  TRY(validate_vm_property_key(key));
  const std::string& q = capture.native();
  if (!text::is_valid_utf8(q)) {
    return VelmoraError::message("IDE console capture path must be valid UTF-8 for IntelliJ XML");
  }
  TRY(validate_vm_property_path_value(q));

  const std::filesystem::path& source = configuration.source_path;
  std::filesystem::path root = TRY(canonical_path(root_));
  TRY(validate_plain_project_file_path(root, source, "IDE console capture Application XML"));
  std::filesystem::path file = TRY(canonical_path(source));
  if (!path_is_under(file, root)) {
    return VelmoraError::message(fmt::format("refusing to update IDE console capture outside project root `{}`: `{}`",
                                             root.string(), file.string()));
  }
  std::filesystem::path canonical_capture = TRY(canonical_path(capture));
  // Requiring the canonical path to have the same components as the given one rejects a path that
  // goes through a link or `..`, even if it ends up inside the project.
  if (paths::components(canonical_capture.native()) != paths::components(q) ||
      !path_is_under(canonical_capture, root)) {
    return VelmoraError::message(
        fmt::format("refusing to arm IDE console capture outside the exact selected project: `{}`", q));
  }
  struct stat st {};
  // The capture file must already exist, as a missing one fails here. The error is taken at once,
  // before another call can overwrite `errno`.
  if (::lstat(q.c_str(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode))
    return VelmoraError::message("IDE console capture target must be a regular non-symlink file");

  LocatedConfigurationElement located = TRY(locate_configuration_element(source, configuration));
  if (!located.element) {
    return VelmoraError::message(
        fmt::format("selected Application `{}` was not found in {}", configuration.name, source.string()));
  }
  // Starts as an unchanged update, with the same text as old and new, so the early return below
  // needs no further work.
  ApplicationIdeConsoleCaptureUpdate update{source, canonical_capture, located.text, located.text, false};
  if (configuration.consistent_ide_console_capture_path(key) == q) return update;

  // Ranges count from the start of the file, while `element` is a copy that starts at 0, hence the
  // subtraction of `range.start` when erasing.
  xml_metadata::SourceRange range = located.element->range();
  std::string element = located.text.substr(range.start, range.size());
  std::vector<xml_metadata::SourceRange> outputs;
  for (xml_metadata::Node child : located.element->children()) {
    if (child.is_element() && child.has_local_name(kOutputFile)) outputs.push_back(child.range());
  }
  // Erasing from last to first keeps the earlier offsets valid: with children at 10 to 20 and 30
  // to 40, removing the first would shift the second to 20.
  for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
    element.erase(it->start - range.start, it->size());
  }
  std::string vm = TRY(set_vm_path_property_value(configuration.vm_parameters.value_or(""), key, q));
  element = TRY(set_vm_parameters_option_value(element, vm));
  // The old `output_file` children are gone by now, so the inserted one is the only one left, as
  // the strict query requires.
  element = TRY(insert_intellij_output_file(element, q));
  update.updated_xml = splice_element_text(located.text, range.start, range.end, element);
  // Parses the whole spliced file, not just the element, so a result that is no longer well formed
  // is refused before the caller gets it.
  if (auto parsed = xml_metadata::parse(update.updated_xml); !parsed) {
    return VelmoraError::message(
        fmt::format("IDE console capture update produced invalid IntelliJ XML: {}", parsed.error().text()));
  }
  update.changed = true;
  return update;
}

}  // namespace velmora::project
