/*
 * Narrows the process list to one Studio of the project, reads its exact arguments between two
 * reads of its start identity, and counts the two deduplication flags among its JVM arguments. The
 * inspection returns at the first step that fails, so flags are counted only once the process, the
 * selected IDE (if given) and the project binding are established. The two argument checks work on
 * a plain vector, and both use the position of the main class to tell JVM options from program
 * arguments.
 */
#include "process_scan/string_dedup_proof.hpp"

#include <algorithm>
#include <limits>

#include "paths/paths.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/ide_classification.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/java_launcher.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/project_root.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/vm_property.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using State = StringDeduplicationRuntimeState;

constexpr std::string_view kEnable = "-XX:+UseStringDeduplication";
constexpr std::string_view kDisable = "-XX:-UseStringDeduplication";

// Early exits carry no instance id and pid 0, so a candidate that was found but not proven is not
// exposed.
StringDeduplicationRuntimeInspection unproven(State state) { return {state, false, std::nullopt, 0}; }

// The real path of an existing directory; nothing otherwise.
std::optional<fs::path> canonical_directory(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // The last look at ec catches a failure of is_directory itself, after canonical has succeeded.
  if (ec || !fs::is_directory(canonical, ec) || ec) return std::nullopt;
  return canonical;
}

bool lies_under(const fs::path& path, const fs::path& base) {
  return paths::strip_prefix(path.native(), base.native()).has_value();
}

bool is_intellij_main(std::string_view main_class) {
  return main_class == "com.intellij.idea.Main" || main_class == "com.intellij.idea.MainImpl";
}

}  // namespace

StringDeduplicationRuntimeInspection inspect_project_studio_string_deduplication_runtime_for_selected_ide(
    const fs::path& project_root, const std::optional<fs::path>& selected_ide, const ide::native_studio::Probe& probe,
    const ObservationSource& observe) {
  const auto root = canonical_directory(project_root);
  if (!root) return unproven(State::Unavailable);
  const auto observation = observe ? observe() : collect_process_observation();
  if (!observation) return unproven(State::Unavailable);
  std::optional<fs::path> contents;
  // The installation is resolved before any row is looked at, so a missing one gives Unavailable
  // even when no Studio is running.
  if (selected_ide) {
    const auto ide_dir = canonical_directory(*selected_ide);
    if (!ide_dir) return unproven(State::Unavailable);
    contents = canonical_directory(*ide_dir / "Contents");
    if (!contents) return unproven(State::Unavailable);
  }

  const std::string project_key = canonical_path_key(*root);
  ProcessScanRequest request;
  // This text may differ from the real path when that is not valid UTF-8; the match below
  // therefore uses the key made from the path itself.
  request.project_root = text::lossy_utf8(root->native());
  std::vector<std::uint32_t> candidates;
  for (const ProcessRow& row : observation->rows) {
    if (!could_be_ide_row(row)) continue;
    const auto entry = classify_ide_with_resource_usage(row, request, ProcessResourceUsagePolicy::none(), probe);
    // Entries of lower confidence are ignored, not counted as rivals: one high-confidence Studio
    // beside a doubtful one is still a single candidate.
    if (entry && entry->kind == ProcessScanKind::zedorizid_studio && entry->confidence == ProcessScanConfidence::high &&
        entry->project_hint && canonical_path_key(fs::path(*entry->project_hint)) == project_key) {
      candidates.push_back(entry->pid);
    }
  }
  if (candidates.empty()) return unproven(State::NoRunningStudio);
  if (candidates.size() > 1) return unproven(State::Ambiguous);

  const std::uint32_t pid = candidates.front();
  // The identity and argument reads take a signed pid, and a larger value would become negative.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return unproven(State::Unavailable);
  const auto signed_pid = static_cast<std::int32_t>(pid);
  // The pid could be reused while the arguments are read. Equal identities before and after show
  // that the arguments belong to the process that was checked.
  const auto before = current_raw_process_identity(signed_pid);
  if (!before) return unproven(State::Unavailable);
  const auto arguments = exact_process_arguments(signed_pid);
  if (!arguments) return unproven(State::Unavailable);
  const auto after = current_raw_process_identity(signed_pid);
  if (!after || *after != *before) return unproven(State::Unavailable);

  // Without a selected IDE this step is skipped and a Studio from any installation is accepted.
  if (contents) {
    switch (selected_ide_runtime_match(*arguments, *contents)) {
      case SelectedIdeRuntimeMatch::Matches:
        break;
      case SelectedIdeRuntimeMatch::OtherIde:
        return unproven(State::Ambiguous);
      case SelectedIdeRuntimeMatch::Unprovable:
        return unproven(State::Unavailable);
    }
  }
  const auto jvm_arguments = exact_project_studio_jvm_arguments(*arguments, *root);
  // The row was classified as this project's Studio but its exact arguments do not confirm it, so
  // the evidence conflicts.
  if (!jvm_arguments) return unproven(State::Ambiguous);

  const auto enabled = std::count(jvm_arguments->begin(), jvm_arguments->end(), kEnable);
  const auto disabled = std::count(jvm_arguments->begin(), jvm_arguments->end(), kDisable);
  // Counts of + and - decide: 1/0 is Enabled, 0/0 and 0/1 are NotEnabled, while 2/0, 1/1 and 0/2
  // stay Ambiguous.
  State state = State::Ambiguous;
  if (enabled == 1 && disabled == 0) {
    state = State::Enabled;
  } else if (enabled == 0 && disabled <= 1) {
    state = State::NotEnabled;
  }
  // An Ambiguous state can still be proven here: the arguments were read, but their flags
  // contradict or repeat each other. The earlier Ambiguous exits are not proven.
  return {state, true, opaque_process_instance_id(pid, *after), pid};
}

SelectedIdeRuntimeMatch selected_ide_runtime_match(const std::vector<std::string>& arguments,
                                                   const fs::path& contents) {
  const JavaMainClassIndex main = java_main_class_index(arguments);
  if (main.kind != JavaMainClassIndex::Kind::found) return SelectedIdeRuntimeMatch::Unprovable;
  // Cutting at the main class keeps a program argument that looks like idea.home.path from being
  // taken for the JVM property.
  const std::vector<std::string> before_main(arguments.begin(),
                                             arguments.begin() + static_cast<std::ptrdiff_t>(main.index));
  const auto homes = exact_vm_property_occurrences(before_main, "idea.home.path");

  std::error_code ec;
  if (!homes.empty()) {
    // A repeated, valueless or relative home ends the check; the launcher is not consulted as a
    // second opinion.
    if (homes.size() != 1 || !homes.front() || !paths::is_absolute(*homes.front())) {
      return SelectedIdeRuntimeMatch::Unprovable;
    }
    // Both sides are resolved, so a home reached through a symbolic link still equals the
    // installation it points to.
    const auto home = canonical_directory(fs::path(*homes.front()));
    const auto ide_contents = canonical_directory(contents);
    if (!home || !ide_contents) return SelectedIdeRuntimeMatch::Unprovable;
    return *home == *ide_contents ? SelectedIdeRuntimeMatch::Matches : SelectedIdeRuntimeMatch::OtherIde;
  }

  // The spelled path is compared with the jbr directory next, and a ".." in it could appear to lie
  // inside while leading out.
  if (arguments.empty() || !paths::is_normalized_absolute(arguments.front())) {
    return SelectedIdeRuntimeMatch::Unprovable;
  }
  const fs::path executable(arguments.front());
  const fs::path jbr = contents / "jbr";
  // With contents "/opt/s/Contents", a launcher "/usr/bin/java" is OtherIde here without touching
  // the file system, while "/opt/s/Contents/jbr/bin/java" goes on.
  if (!lies_under(executable, jbr)) return SelectedIdeRuntimeMatch::OtherIde;
  const fs::path canonical_executable = fs::canonical(executable, ec);
  if (ec) return SelectedIdeRuntimeMatch::Unprovable;
  const fs::path canonical_jbr = fs::canonical(jbr, ec);
  if (ec) return SelectedIdeRuntimeMatch::Unprovable;
  if (!fs::is_regular_file(canonical_executable, ec) || !fs::is_directory(canonical_jbr, ec)) {
    return SelectedIdeRuntimeMatch::Unprovable;
  }
  // The second comparison uses resolved paths, so a link inside jbr that leads to a Java elsewhere
  // is OtherIde.
  return lies_under(canonical_executable, canonical_jbr) ? SelectedIdeRuntimeMatch::Matches
                                                         : SelectedIdeRuntimeMatch::OtherIde;
}

std::optional<std::vector<std::string>> exact_project_studio_jvm_arguments(const std::vector<std::string>& arguments,
                                                                           const fs::path& project_root) {
  if (arguments.empty() || !is_java_executable(text::ascii_lower(arguments.front()))) return std::nullopt;
  const JavaMainClassIndex main = java_main_class_index(arguments);
  if (main.kind != JavaMainClassIndex::Kind::found || !is_intellij_main(arguments[main.index])) return std::nullopt;
  // Leaves out the launcher and the main class: java, -Xmx2g, com.intellij.idea.Main, /p gives
  // just -Xmx2g.
  std::vector<std::string> jvm(arguments.begin() + 1, arguments.begin() + static_cast<std::ptrdiff_t>(main.index));

  const UniqueExactVmProperty prefix = unique_exact_vm_property(jvm, "idea.platform.prefix");
  const UniqueExactVmProperty name = unique_exact_vm_property(jvm, "apple.awt.application.name");
  // One of the two product properties is enough, but each one present must name Studio, so a
  // matching prefix does not excuse a different application name.
  if (prefix.ambiguous || name.ambiguous || (!prefix.value && !name.value)) return std::nullopt;
  if (prefix.value && *prefix.value != "Studio") return std::nullopt;
  if (name.value && *name.value != "Zedorizid Studio") return std::nullopt;

  const UniqueExactVmProperty sdk_root = unique_exact_vm_property(jvm, "studio.sdkroot");
  const UniqueExactVmProperty properties_file = unique_exact_vm_property(jvm, "idea.properties.file");
  if (sdk_root.ambiguous || properties_file.ambiguous) return std::nullopt;
  std::vector<fs::path> roots;
  if (sdk_root.value) {
    // A relative root would depend on a working directory that the arguments do not reveal, so it
    // is refused.
    if (!paths::is_absolute(*sdk_root.value)) return std::nullopt;
    roots.push_back(canonicalize_process_hint_path(fs::path(*sdk_root.value)));
  }
  if (properties_file.value) {
    const auto root = exact_studio_project_root_from_idea_properties_file(fs::path(*properties_file.value));
    // A properties file that yields no project root rejects the launch even when studio.sdkroot is
    // present.
    if (!root) return std::nullopt;
    roots.push_back(canonicalize_process_hint_path(*root));
  }
  // Needed because all_of is true for an empty list, which would accept a launch that names no
  // project.
  if (roots.empty()) return std::nullopt;
  const std::string key = canonical_path_key(project_root);
  // When both properties are given, both must lead to this project; one that points elsewhere
  // rejects the launch.
  if (!std::all_of(roots.begin(), roots.end(), [&](const fs::path& root) { return canonical_path_key(root) == key; })) {
    return std::nullopt;
  }
  return jvm;
}

}  // namespace velmora::process_scan
