#pragma once
// The enumerated value sets of the command line: each set as an enum class, its spellings in
// declaration order, and the generic matching the parser and the typed records use.
//
// Declaration order is the order of matching, of help and of the possible-values list of an
// invalid-value error. Matching is exact and case-sensitive: no trimming, prefixes or aliases.
// Nothing here allocates except `choices_of`, which builds the list a table stores.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/dispatch/command_name.hpp"

namespace velmora::cli {

// The switch of a feature; all eight switch families share this one type.
enum class OnOffArg { on, off };

// The server action whose safety `check-server-action-safety` judges.
enum class ServerActionArg { stop_server, restart_server };

// One managed item of a project's agent guidance.
enum class ApplicationAgentsGuidanceItemArg {
  application_runtime,
  incremental_build,
  build_accelerator,
  gosu_property_null_safety,
  boolean_comparisons,
  zedorizid_ust_reading,
};

// What the native app did with a lifecycle notification.
enum class NativeNotificationOutcomeArg { delivered, suppressed };

// Why the native app suppressed a lifecycle notification (the reasons a caller may give here).
enum class NativeNotificationSuppressionReasonArg {
  preference_disabled,
  authorization_denied,
  authorization_not_determined,
};

// The project build task of `run-project-build-task`.
enum class ProjectBuildTaskArg { clean, full_clean, build, sync_idea_gclasses };

// The SQL script bundle.
enum class SqlBundleArg { mini, nano };

// The transaction mode of a generated cleanup script.
enum class CleanupSqlTransactionModeArg { atomic, streaming };

// The Studio launch profile of a dispatched command.
enum class LaunchProfileArg { normal, lightweight };

// Spellings of each set, indexed by the enumerator's value.
template <class E>
struct EnumSpellings;

template <>
struct EnumSpellings<OnOffArg> {
  static constexpr std::array<std::string_view, 2> values{"on", "off"};
};
template <>
struct EnumSpellings<ServerActionArg> {
  static constexpr std::array<std::string_view, 2> values{"stop-server", "restart-server"};
};
template <>
struct EnumSpellings<ApplicationAgentsGuidanceItemArg> {
  static constexpr std::array<std::string_view, 6> values{"application-runtime", "incremental-build",
                                                          "build-accelerator",   "gosu-property-null-safety",
                                                          "boolean-comparisons", "zedorizid-ust-reading"};
};
template <>
struct EnumSpellings<NativeNotificationOutcomeArg> {
  static constexpr std::array<std::string_view, 2> values{"delivered", "suppressed"};
};
template <>
struct EnumSpellings<NativeNotificationSuppressionReasonArg> {
  static constexpr std::array<std::string_view, 3> values{"preference-disabled", "authorization-denied",
                                                          "authorization-not-determined"};
};
template <>
struct EnumSpellings<ProjectBuildTaskArg> {
  static constexpr std::array<std::string_view, 4> values{"clean", "full-clean", "build", "sync-idea-gclasses"};
};
template <>
struct EnumSpellings<SqlBundleArg> {
  static constexpr std::array<std::string_view, 2> values{"mini", "nano"};
};
template <>
struct EnumSpellings<CleanupSqlTransactionModeArg> {
  static constexpr std::array<std::string_view, 2> values{"atomic", "streaming"};
};
template <>
struct EnumSpellings<LaunchProfileArg> {
  static constexpr std::array<std::string_view, 2> values{"normal", "lightweight"};
};
template <>
struct EnumSpellings<commands::CommandName> {
  static constexpr const auto& values = commands::command_name_spellings;
};

// The spelling of a value.
template <class E>
constexpr std::string_view to_text(E value) {
  return EnumSpellings<E>::values[static_cast<std::size_t>(value)];
}

// The value spelled exactly `word`, or nothing.
template <class E>
constexpr std::optional<E> parse_enum(std::string_view word) {
  const auto& values = EnumSpellings<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every spelling in declaration order: the `choices` of an option (or positional) of this set.
template <class E>
std::vector<std::string_view> choices_of() {
  const auto& values = EnumSpellings<E>::values;
  return {values.begin(), values.end()};
}

// The item's spelling, the form in which it is passed on to the guidance feature.
std::string_view as_str(ApplicationAgentsGuidanceItemArg item);

}  // namespace velmora::cli
