#pragma once
// The recipe components that change plugin registry files: the asynchronous rating warm-up (its
// two Gosu sources and its registry entry, all three or none) and the audited optional startup
// plugins (only the registry files the project has). A registry file is edited only in exactly
// its audited shape, by byte-range edits; every file seen is guarded so that the enable
// transaction proves it unchanged before it writes. Nothing here writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fast_server_mode_project/components.hpp"

namespace velmora::fast_server_mode_project {

inline constexpr std::string_view kAsyncWarmupRegistryPath =
    "modules/configuration/config/plugin/registry/AsyncRateBookWarmupPlugin.gwp";

struct OptionalStartupPlugin {
  std::string_view path;
  std::string_view name;
  std::string_view interface_name;
  std::string_view audited_class;
  std::string_view managed_class;
  bool search = false;  // suppressed by disabled="true"; else by switching to the managed class
};

// The warm-up registry file written when the project has none.
std::string managed_async_warmup_registry();

// The replacement text, nothing when the file is already managed, or the refusal text.
struct AlreadyManaged {};
struct PluginRefusal {
  std::string text;
};
using OptionalPluginOutcome = std::variant<std::string, AlreadyManaged, PluginRefusal>;
OptionalPluginOutcome optional_startup_plugin_replacement(const OptionalStartupPlugin& entry, std::string_view bytes);

ComponentAnalysis analyze_async_ratebook_warmup(const std::filesystem::path& root);
ComponentAnalysis analyze_optional_startup_plugins(const std::filesystem::path& root,
                                                   const std::optional<ProjectState>& state);

}  // namespace velmora::fast_server_mode_project
