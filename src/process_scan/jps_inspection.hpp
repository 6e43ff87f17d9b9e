#pragma once
// Whether one process is a JPS builder (Studio's compile server, or the engine's own broker
// running its controller class), which entry point it uses, which project it builds and how much
// heap it was given, all read from its exact argument vector.
//
// Nothing here reports an error: every doubt is an outcome (ambiguous, arguments unavailable,
// none) and callers word their own messages. Only `inspect_jps_process_with_hints` reads the
// process; root inference reads the file system (canonical paths, project marker files).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process_scan/process_row.hpp"
#include "process_scan/studio_project_root.hpp"

namespace velmora::process_scan {

inline constexpr std::string_view kJpsBuildMainClass = "org.jetbrains.jps.cmdline.BuildMain";
inline constexpr std::string_view kJpsLauncherClass = "org.jetbrains.jps.cmdline.Launcher";
inline constexpr std::string_view kEngineJpsControllerClass = "VelmoraJpsController$BuildMainLauncher";

// Where a builder's entry-point section begins (`jvm_arguments_end`: everything before it is
// JVM options) and where its builder main class stands.
struct JpsEntrypoint {
  enum class Kind { not_jps, entrypoint, ambiguous };
  Kind kind = Kind::not_jps;
  std::size_t jvm_arguments_end = 0;  // meaningful for `entrypoint`
  std::size_t main_index = 0;         // meaningful for `entrypoint`

  friend bool operator==(const JpsEntrypoint&, const JpsEntrypoint&) = default;
};

// The builder behind the main class at `index` (from java_main_class_index): the builder class
// itself, or JetBrains' class-loading launcher in its one supported form ("-cp <one absolute
// .../plugins/java/lib/jps-launcher.jar> Launcher <builder class path> <builder class>").
// A launcher that names a builder in any other way is ambiguous.
JpsEntrypoint resolve_jps_entrypoint(const std::vector<std::string>& arguments, std::size_t index);

struct JpsEntrypointKind {
  enum class Kind { stock_builder, engine_controller, not_jps, ambiguous };
  Kind kind = Kind::not_jps;
  std::size_t jvm_arguments_end = 0;  // meaningful for `stock_builder`
  std::size_t main_index = 0;         // meaningful for `stock_builder`

  friend bool operator==(const JpsEntrypointKind&, const JpsEntrypointKind&) = default;
};

// JetBrains' builder, the engine's controller, not JPS (no Java launcher, no main class, another
// class) or ambiguous (an empty vector, an unreadable launcher section).
JpsEntrypointKind exact_jps_entrypoint_kind(const std::vector<std::string>& arguments);

// Every value of "-D<name>=..." among the JVM options, in order and untrimmed; an empty list when
// none. Nothing for a blank name, or when a bare "-D<name>" makes the value unknowable.
std::optional<std::vector<std::string>> exact_jps_property_values(std::span<const std::string> jvm_options,
                                                                  std::string_view name);

// Exactly one absolute class-path entry that ends with "/plugins/java/lib/jps-launcher.jar"
// ("\" read as "/", ASCII case ignored).
bool is_supported_jps_launcher_classpath(std::string_view classpath);

// The path lies under a project's "/.idea/settings/system/compile-server" ("\" read as "/",
// ASCII case ignored).
bool is_compile_server_path(std::string_view path);

// The projects a builder names: the JVM properties "preload.project.path",
// "gosu.jar.projectRoot", "jps.log.dir" and a compile-server "java.io.tmpdir", then the builder's
// own arguments that name a compile-server path or a project root. Any property or path that
// points at a project which cannot be proven makes the answer ambiguous; one spelling per
// canonical root is kept.
JpsProjectRootInference infer_jps_project_roots_from_arguments_at_entrypoint(const std::vector<std::string>& arguments,
                                                                             std::size_t jvm_arguments_end,
                                                                             std::size_t main_index);

// The maximum heap in MiB (rounded up) that the JVM options before `jvm_arguments_end` give
// through "-Xmx" or "-XX:MaxHeapSize=". Nothing when none is given, any is malformed, or two
// disagree.
std::optional<std::uint64_t> effective_jps_max_heap_mebibytes(const std::vector<std::string>& arguments,
                                                              std::size_t jvm_arguments_end);

struct JpsProcessInspection {
  enum class Kind { jps_builder, not_candidate, not_jps, arguments_unavailable, ambiguous };
  Kind kind = Kind::not_candidate;
  // jps_builder: the Java executable (argument 0); not_jps: the program (argument 0).
  std::string program;
  std::optional<std::string> main_class;  // not_jps only, when a main class was found
  JpsProjectRootInference roots;          // jps_builder only

  static JpsProcessInspection jps_builder(std::string java, JpsProjectRootInference roots) {
    return {Kind::jps_builder, std::move(java), std::nullopt, std::move(roots)};
  }
  static JpsProcessInspection not_candidate() { return {}; }
  static JpsProcessInspection not_jps(std::string program, std::optional<std::string> main_class = std::nullopt) {
    return {Kind::not_jps, std::move(program), std::move(main_class), {}};
  }
  static JpsProcessInspection arguments_unavailable() { return {Kind::arguments_unavailable, {}, std::nullopt, {}}; }
  static JpsProcessInspection ambiguous() { return {Kind::ambiguous, {}, std::nullopt, {}}; }

  friend bool operator==(const JpsProcessInspection&, const JpsProcessInspection&) = default;
};

// Inspects one row. `has_raw_marker` and `could_be_java` are the row's cheap pre-filters
// (row_has_raw_jps_marker, could_be_java_runtime_row); with neither the row is not a candidate
// and nothing is read. A process gone before its arguments were read gives arguments unavailable.
// Blocks in the exact argument read (a few ms at worst) and in the file system.
JpsProcessInspection inspect_jps_process_with_hints(const ProcessRow& row, bool has_raw_marker, bool could_be_java);

}  // namespace velmora::process_scan
