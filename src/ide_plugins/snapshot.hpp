#pragma once
// The IDE plug-in catalog as the app receives it ("ide_plugins.v1"): the snapshot, its plug-in
// records and icons, the candidate a catalog scan produces before a plug-in joins a snapshot, the
// bounded warning list every catalog step writes into, and their JSON form. Pure.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/value.hpp"

namespace velmora::ide_plugins {

inline constexpr std::string_view kSnapshotSchema = "ide_plugins.v1";
inline constexpr std::size_t kMaxWarnings = 64;

enum class PluginSource { Bundled, User };

struct IdePluginIcon {
  std::string media_type;  // "image/svg+xml" or "image/png"
  std::string data_base64;
  bool operator==(const IdePluginIcon&) const = default;
};

struct IdePluginRecord {
  std::string id;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> vendor;
  std::optional<std::string> description;
  PluginSource source = PluginSource::Bundled;
  bool enabled = true;
  std::vector<std::string> required_plugin_ids;  // ascending by bytes, no duplicates
  std::optional<IdePluginIcon> icon;
};

struct IdePluginSnapshot {
  std::string schema_version{kSnapshotSchema};
  std::string ide_name;
  std::optional<std::string> ide_version;
  std::string ide_app_path;
  std::string config_directory;
  std::string disabled_plugins_path;
  std::string revision;
  std::vector<IdePluginRecord> plugins;
  std::vector<std::string> warnings;
};

// What parsing a descriptor yields; never written out.
struct PluginCandidate {
  IdePluginRecord record;
  std::vector<std::string> provided_modules;  // ascending by bytes, no duplicates
  bool implementation_detail = false;
};

// Plug-in id (compared as bytes) to its candidate.
using CatalogMap = std::map<std::string, PluginCandidate>;

// Appends the text while the list holds fewer than 64 warnings; drops it otherwise.
void push_warning(std::vector<std::string>& warnings, std::string text);

// The key's value when it is a JSON string that is not blank, trimmed; nothing otherwise (also
// when `object` is not an object).
std::optional<std::string> json_string(const json::Value& object, std::string_view key);

std::string_view source_name(PluginSource source) noexcept;

void to_json(nlohmann::ordered_json& out, const IdePluginIcon& icon);
void to_json(nlohmann::ordered_json& out, const IdePluginRecord& record);
void to_json(nlohmann::ordered_json& out, const IdePluginSnapshot& snapshot);

}  // namespace velmora::ide_plugins
