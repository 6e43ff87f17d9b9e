#pragma once
// A project's configured local servers: each IntelliJ Application run configuration with a
// main class and a resolvable gw.port becomes a ServerRuntimeTarget (what a live server of
// that Application looks like, and which sibling Applications it could be taken for), plus
// the start-page URL of a server and the app-owned direct launch test.
// Synchronous; reads the project's run configurations and product name; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::process_scan {

struct ServerRuntimeTarget {
  std::string application_name;  // the run configuration's name as configured
  std::string main_class;        // trimmed, never empty
  std::string configured_port;   // the resolved gw.port in decimal
  // Sorted unique names of the project's Applications with the same root, main class
  // (lower-cased) and port; empty when that is this Application alone.
  std::vector<std::string> ambiguous_application_names;
  // The same for root and main class alone.
  std::vector<std::string> main_class_application_names;
  // The same for root, main class and environment assignment (all lower-cased), this one
  // included; empty when this Application has no exact environment assignment.
  std::vector<std::string> environment_application_names;
  std::optional<std::string> environment_key;    // "gw.<x>.env" of the exact assignment
  std::optional<std::string> environment_value;  // its resolved value
  std::optional<std::string> start_page_path;    // e.g. "pc/PolicyCenter.do"
  std::optional<std::filesystem::path> project_root;

  bool operator==(const ServerRuntimeTarget&) const = default;
};

// The exact configured server behind one pid.
struct ConfiguredServerRuntimeProcess {
  std::uint32_t pid = 0;
  std::optional<std::string> process_instance_id;  // absent without a stable start identity
  std::string command_line;
  std::optional<std::uint64_t> start_time;  // ms since the Unix epoch, as observed

  bool operator==(const ConfiguredServerRuntimeProcess&) const = default;
};

// The targets of every Application of the project in configuration order, or of the one
// Application named exactly by `application_name` (trimmed; blank or absent means all); the
// lists of sibling names always cover the whole project. Unreadable run configurations give
// no targets; an unreadable product name only loses the start-page fallback.
std::vector<ServerRuntimeTarget> server_runtime_targets_for_project(const std::filesystem::path& project_root,
                                                                    std::optional<std::string_view> application_name);

// Sorted by bytes, duplicates dropped.
std::vector<std::string> unique_application_names(std::vector<std::string> names);

// Grouping keys, texts joined by NUL: the canonical root key (empty without a root), the main
// class lower-cased, then the port (identity), nothing more (main class), or the environment
// key and value lower-cased (main class and environment).
std::string runtime_target_identity_key(const ServerRuntimeTarget& target);
std::string runtime_target_main_class_key(const ServerRuntimeTarget& target);
std::string runtime_target_main_class_environment_key(const ServerRuntimeTarget& target);

// The command line's Zedorizid environment assignment is the target's, key and value byte for
// byte; false when the target has no exact assignment.
bool target_exact_environment_matches_process(std::string_view command_line, const ServerRuntimeTarget& target);

// "http://127.0.0.1:{port}/" followed by the start page path without its leading "/"s; none
// when the trimmed port text is not a decimal 16-bit number (an optional leading "+").
std::optional<std::string> configured_server_url(const ServerRuntimeTarget& target, std::string_view port_text);

bool has_configured_server_runtime_target(const std::filesystem::path& project_root, std::string_view application_name);

// Whether JVM arguments carry exactly one "velmora.launch.direct" of "true" together with this
// project's and Application's launch-log binding. Fails with "exact shutdown capability
// rejected ambiguous app-owned direct launch marker" for a repeated marker, and with the
// failures of the launch-log binding.
Result<bool> exact_app_owned_direct_launch_identifies_project(const std::filesystem::path& project_root,
                                                              std::string_view application_name,
                                                              const std::vector<std::string>& jvm_arguments);

}  // namespace velmora::process_scan
