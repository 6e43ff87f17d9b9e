#pragma once
// Whether the Studio running a project right now carries "-XX:+UseStringDeduplication": the
// single high-confidence Studio of the project, its identity held across the read of its
// exact arguments, launched from the selected IDE installation (when one is given) with the
// project's own Studio arguments. Nothing here reports an error: every doubt is a state.
//
// Blocking: one process observation, /proc reads, the file system and the native Studio probe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ide/native_studio.hpp"
#include "process_scan/studio_runtime.hpp"

namespace velmora::process_scan {

enum class StringDeduplicationRuntimeState : std::uint8_t {
  NoRunningStudio = 0,  // no Studio of the project runs
  Enabled = 1,          // "-XX:+UseStringDeduplication" once, never the "-" form
  NotEnabled = 2,       // no "+" form and at most one "-" form
  Unavailable = 3,      // the proof could not be carried out
  Ambiguous = 4,        // the evidence does not single out one answer
};

struct StringDeduplicationRuntimeInspection {
  StringDeduplicationRuntimeState state = StringDeduplicationRuntimeState::Unavailable;
  bool proven = false;                             // the JVM arguments of one exact Studio were read
  std::optional<std::string> process_instance_id;  // only when proven
  std::uint32_t pid = 0;                           // meaningful only when proven

  friend bool operator==(const StringDeduplicationRuntimeInspection&,
                         const StringDeduplicationRuntimeInspection&) = default;
};

enum class SelectedIdeRuntimeMatch : std::uint8_t { Matches = 0, OtherIde = 1, Unprovable = 2 };

// The inspection for the project at `project_root` and, optionally, the IDE application
// bundle directory `selected_ide` (its "Contents" is what the Studio must run from).
StringDeduplicationRuntimeInspection inspect_project_studio_string_deduplication_runtime_for_selected_ide(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& selected_ide,
    const ide::native_studio::Probe& probe, const ObservationSource& observe = {});

// Whether a Java argument vector runs from the IDE whose "Contents" directory is given: by its
// one absolute "idea.home.path" property, or else by a launcher inside "Contents/jbr".
SelectedIdeRuntimeMatch selected_ide_runtime_match(const std::vector<std::string>& arguments,
                                                   const std::filesystem::path& contents);

// The JVM arguments (between the launcher and the IntelliJ main class) of a Studio launch that
// names only `project_root` through "studio.sdkroot" or "idea.properties.file"; nothing for
// any other argument vector.
std::optional<std::vector<std::string>> exact_project_studio_jvm_arguments(const std::vector<std::string>& arguments,
                                                                           const std::filesystem::path& project_root);

}  // namespace velmora::process_scan
