#pragma once
// The plug-in inspection both plug-in commands run: the IDE's product context from its
// `product-info.json` (name, version, data-directory selector, essential plug-ins), the
// project's plug-in profile, the profile's `disabled_plugins.txt` with its own revision, the
// catalog of the IDE's and the profile's plug-ins, and the snapshot with its revision. Reads
// only; synchronous; takes no lock. The revision is what guards a later save.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "error/result.hpp"
#include "ide_plugins/snapshot.hpp"
#include "json/value.hpp"

namespace velmora::ide_plugins {

inline constexpr std::uint64_t kMaxProductInfoBytes = 2'097'152;
inline constexpr std::uint64_t kMaxDisabledPluginsBytes = 1'048'576;
inline constexpr std::uint64_t kMaxApplicationInfoBytes = 2'097'152;
inline constexpr std::size_t kMaxSelectorBytes = 160;

struct IdePluginInspectRequest {
  std::filesystem::path ide_app_path;
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> home_directory;  // else HOME
};

struct ProductContext {
  std::filesystem::path ide_app_path;  // canonical
  std::string ide_name;
  std::filesystem::path config_directory;
  std::filesystem::path plugins_directory;
  std::filesystem::path disabled_plugins_path;
  std::optional<std::string> ide_version;
  std::optional<std::filesystem::path> confinement_root;
  std::set<std::string> essential_plugin_ids;
};

struct DisabledPluginState {
  std::string contents;  // empty when the file is absent
  std::string revision;  // "sha256:" and 64 lower-case hex digits
  std::set<std::string> disabled_ids;
  bool exists = false;
};

struct Inspection {
  ProductContext context;
  DisabledPluginState disabled;
  IdePluginSnapshot snapshot;
};

[[nodiscard]] Result<Inspection> inspect(const IdePluginInspectRequest& request);
[[nodiscard]] Result<IdePluginSnapshot> inspect_ide_plugins(const IdePluginInspectRequest& request);

// The file as it is now: absent (also a dangling link), or a regular file of at most 1 MiB of
// UTF-8 whose trimmed non-empty lines are the disabled ids.
[[nodiscard]] Result<DisabledPluginState> read_disabled_plugin_state(const std::filesystem::path& path);

// "essentialPlugins" of product-info.json and the <essential-plugin> ids of the application-info
// entries of Contents/lib/app.jar; an unreadable app.jar only leaves the first. Never fails.
std::set<std::string> resolve_essential_plugin_ids(const std::filesystem::path& ide_app_path,
                                                   const json::Value& product_info);

}  // namespace velmora::ide_plugins
