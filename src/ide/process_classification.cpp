/*
 * Judges one process by independent checks on its command line and by an optional native probe,
 * each adding markers to one set. The first overload resolves the project root's keys and hands
 * over to the second, so both follow the same rules. The probe runs first because its proof, where
 * there is one, replaces what the command line says about the project. An empty marker set means
 * the process is not reported, and a JPS builder can still be dropped after it has been marked.
 */
#include "ide/process_classification.hpp"

#include "ide/command_line_paths.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::ide {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The executable's final component, after trimming white space, quotes and trailing ":",
// names a Java launcher (ASCII case ignored).
bool is_java_launcher(std::string_view executable) {
  std::string_view s = text::trim(executable);
  const auto trim_char = [](std::string_view v, char c) {
    while (!v.empty() && v.front() == c) v.remove_prefix(1);
    while (!v.empty() && v.back() == c) v.remove_suffix(1);
    return v;
  };
  // Double quotes go before single ones and the colons last, so `"C:\jdk\bin\javaw.exe"` loses its
  // quotes here and its directories below, leaving `javaw.exe`.
  s = trim_char(trim_char(s, '"'), '\'');
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  if (const auto slash = s.find_last_of("/\\"); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  const std::string name = text::ascii_lower(s);
  return name == "java" || name == "javaw" || name == "java.exe" || name == "javaw.exe";
}

}  // namespace

std::optional<IdeProcessSnapshot> classify_process(const IdeProcessQuery& query, std::string_view executable,
                                                   std::uint32_t pid, std::string_view command_line,
                                                   const native_studio::Probe& probe) {
  return classify_process(query, normalized_path_keys(query.project_root), executable, pid, command_line, probe);
}

std::optional<IdeProcessSnapshot> classify_process(const IdeProcessQuery& query, const NormalizedPathKeys& root_keys,
                                                   std::string_view executable, std::uint32_t pid,
                                                   std::string_view command_line, const native_studio::Probe& probe) {
  std::optional<native_studio::NativeStudioProof> proof;
  if (probe) proof = probe(pid, executable, command_line);

  // The search texts below are written in lower case, so they must be looked up in this copy; the
  // snapshot keeps the command line as it was given.
  const std::string lowered = text::unicode_lower(command_line);
  std::set<IdeProcessMarker> markers;
  if (command_line_references_project_root(command_line, root_keys)) markers.insert(IdeProcessMarker::project_path);
  if (proof) {
    markers.insert(IdeProcessMarker::native_studio_profile);
    // A proof overrules the command line: a Studio that mentions this root but is proven to have
    // another project open loses `project_path`, and gets it back only when the resolved keys of
    // both roots are equal.
    markers.erase(IdeProcessMarker::project_path);
    if (normalized_path_keys(proof->project_root).resolved == root_keys.resolved) {
      markers.insert(IdeProcessMarker::project_path);
    }
  }
  if (contains(lowered, "-dapple.awt.application.name=zedorizid studio") ||
      contains(lowered, "-dapple.awt.application.name=\"zedorizid studio\"")) {
    markers.insert(IdeProcessMarker::apple_awt_application_name);
    markers.insert(IdeProcessMarker::zedorizid_studio_name);
  }
  if (contains(lowered, "-didea.platform.prefix=studio")) {
    markers.insert(IdeProcessMarker::idea_platform_prefix);
    markers.insert(IdeProcessMarker::zedorizid_studio_name);
  }
  if (contains(lowered, "-didea.properties.file=")) markers.insert(IdeProcessMarker::idea_properties_file);

  // The class name alone is not enough: a search tool or editor with that name among its arguments
  // is no builder, so the executable must be a Java launcher too.
  const bool jps = is_java_launcher(executable) && (contains(lowered, "org.jetbrains.jps.cmdline.buildmain") ||
                                                    contains(lowered, "velmorajpscontroller$buildmainlauncher"));
  if (jps || contains(lowered, "com.intellij.idea.main")) markers.insert(IdeProcessMarker::intellij_main);
  if (jps) markers.insert(IdeProcessMarker::jps_build_main);

  if (markers.empty()) return std::nullopt;
  // This comes after the marking, so an excluded builder is dropped even when it also refers to
  // the project root.
  if (jps && !query.include_jps_build_processes) return std::nullopt;
  return IdeProcessSnapshot{std::string(executable), std::string(command_line), std::move(markers), std::move(proof),
                            pid};
}

}  // namespace velmora::ide
