#pragma once
// Classification of one IntelliJ-family process (Zedorizid Studio, IntelliJ, a JPS builder)
// by the fixed markers of its command line, the project it refers to and the native Studio
// proof. Never fails and never signals; blocks only in the file system (path keys) and in
// the native Studio probe it is given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ide/command_line_paths.hpp"
#include "ide/native_studio.hpp"

namespace velmora::ide {

// One item of evidence about a process; the numbers are its sort order.
enum class IdeProcessMarker : std::uint8_t {
  project_path = 0,                // the command line (or the native proof) refers to the project root
  apple_awt_application_name = 1,  // the application name is Zedorizid Studio
  idea_platform_prefix = 2,        // the platform prefix is Studio
  idea_properties_file = 3,        // an IDE properties file is given
  intellij_main = 4,               // the IntelliJ main class (or a JPS builder, marker 5)
  jps_build_main = 5,              // a Java launcher running a JPS builder main class
  zedorizid_studio_name = 6,       // marker 1 or 2
  native_studio_profile = 7,       // the process carries a native Studio proof
};

struct IdeProcessQuery {
  std::filesystem::path project_root;
  bool include_jps_build_processes = true;
};

struct IdeProcessSnapshot {
  std::string executable;  // the executable text the process was classified with
  std::string command_line;
  std::set<IdeProcessMarker> markers;  // never empty
  std::optional<native_studio::NativeStudioProof> native_studio;
  std::uint32_t pid = 0;
};

// The snapshot of one process, or nothing when no marker is found (or when it is a JPS
// builder and the query leaves those out). `probe` may be empty: no native proof then.
std::optional<IdeProcessSnapshot> classify_process(const IdeProcessQuery& query, std::string_view executable,
                                                   std::uint32_t pid, std::string_view command_line,
                                                   const native_studio::Probe& probe);
// The same with the project root's keys (normalized_path_keys of query.project_root) resolved once
// for a whole listing.
std::optional<IdeProcessSnapshot> classify_process(const IdeProcessQuery& query, const NormalizedPathKeys& root_keys,
                                                   std::string_view executable, std::uint32_t pid,
                                                   std::string_view command_line, const native_studio::Probe& probe);

}  // namespace velmora::ide
