#pragma once
// The Java home a Zedorizid project, or one of its IntelliJ Application run configurations,
// must run with, exactly as the project's IDE model says. An enabled Alternative JRE names a
// Java home or an SDK; otherwise .idea/misc.xml names the project SDK, which must be found in
// a project-local jdk.table.xml or among the inventoried runtimes. Whatever is named must have
// a Java launcher and the Java feature version (and JetBrains Runtime kind) the name implies.
// Without evidence that singles one out the selection refuses; it never picks by position.
//
// Every call runs on the caller's thread with its own live inputs, reads files (and, when
// the name is not in the tables, the known runtime roots) and caches nothing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::project {
struct IdeaRunConfiguration;
}

namespace velmora::ide_runtime {

// How the Java home was selected.
enum class IntellijJavaRuntimeSource {
  none,
  application_alternative_jre_path,
  application_alternative_jre_jdk_table,
  project_sdk_jdk_table,
  project_profile_env,
  discovered_runtime_candidate,
  portable_auto_installed,
};

// The text name reports and guidance files use ("none", "application_alternative_jre_path", ...).
std::string_view text_name(IntellijJavaRuntimeSource source) noexcept;

struct IntellijJavaRuntime {
  std::optional<std::filesystem::path> java_home;  // absent when nothing is configured
  std::optional<std::string> requested_name;       // the SDK name or Alternative JRE reference used
  IntellijJavaRuntimeSource source = IntellijJavaRuntimeSource::none;
  bool operator==(const IntellijJavaRuntime&) const = default;
};

// What a runtime reference asks of an inventoried runtime.
struct RuntimeCandidateQuery {
  std::string expanded_path;                          // the reference after expand_path, displayed
  std::uint32_t feature = 0;                          // the feature version the reference implies
  std::optional<RuntimeCandidateKind> required_kind;  // none when it implies no feature version
  std::string_view reference;                         // the reference as given (borrowed)

  static RuntimeCandidateQuery create(std::string_view reference, const std::filesystem::path& project_root,
                                      const std::optional<std::filesystem::path>& home);
  // By name (ASCII case ignored), by path, else by kind and feature version.
  bool matches(const RuntimeCandidate& candidate) const;
};

// The whole selection with HOME from the environment and rejected reads failing the call.
// `application` may be null. A result without java_home means nothing is configured; the
// caller applies its own rule. Fails with the messages of the selection, a rejected metadata
// read, "io error: {}" for an unreadable misc.xml, "xml parse error: {}" for a malformed one.
[[nodiscard]] Result<IntellijJavaRuntime> resolve_intellij_java_runtime(
    const std::filesystem::path& project_root, const project::IdeaRunConfiguration* application);

// The project-local JDK tables in the order they are consulted: .idea/settings/config/options
// and .idea/options, each "jdk.table.xml". Pure path arithmetic.
std::array<std::filesystem::path, 2> project_jdk_table_paths(const std::filesystem::path& project_root);

namespace java_selection {

[[nodiscard]] Result<IntellijJavaRuntime> resolve(LiveInputs& inputs, const project::IdeaRunConfiguration* application);

// The Java home the project's JDK tables give the SDK name, with the table it came from.
// Unreadable or malformed tables and an entry without homePath are reported in `diagnostics`;
// a table over the metadata bound fails the call with the rejection.
[[nodiscard]] Result<std::optional<std::pair<std::filesystem::path, std::filesystem::path>>> project_jdk_home(
    LiveInputs& inputs, std::string_view sdk_name, std::vector<std::string>& diagnostics);

// The inventoried runtime that matches the reference (kind Jdk first, then name, then path).
[[nodiscard]] Result<std::optional<RuntimeCandidate>> matching_candidate(LiveInputs& inputs,
                                                                         std::string_view reference);

// Whether the home has a Java launcher and, when a kind is required, is of that kind (a
// required Jdk accepts either) and reports the feature version.
[[nodiscard]] Result<bool> home_matches(LiveInputs& inputs, const std::filesystem::path& home, std::uint32_t feature,
                                        std::optional<RuntimeCandidateKind> required_kind);

// The reference trimmed, without a "file://" scheme, with "$PROJECT_DIR$" and (when a home is
// known) "$USER_HOME$" replaced. No other expansion, no normalisation, no check.
std::filesystem::path expand_path(std::string_view reference, const std::filesystem::path& project_root,
                                  const std::optional<std::filesystem::path>& home);

IntellijJavaRuntime runtime(IntellijJavaRuntimeSource source, std::filesystem::path home,
                            std::optional<std::string> reference);

}  // namespace java_selection
}  // namespace velmora::ide_runtime
