#pragma once
// The background preferences of a Studio profile: the Memory status-bar indicator
// (options/ide.general.xml), the automatic IDE and plug-in update checks (options/updates.xml) and
// the automatic Zedorizid Studio update check (options/studio_settings.xml), each one attribute of
// one element, switched off and given back as a transaction of their own.
//
// The private state ".velmora-lightweight-ide-background.json" in the profile keeps the complete
// original text of each file and is written before any preference file; every write compares
// against the exact bytes read, and a preference somebody else changed after it was owned is never
// overwritten. Runs synchronously under the caller's project and profile locks.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/editor_settings.hpp"
#include "lightweight_ide/extended_assessment.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide::background {

// One element step below the `application` root: a name and, optionally, a key attribute with its
// exact value.
struct PathStep {
  std::string_view name;
  std::string_view key;  // empty: no key
  std::string_view key_value;
};

struct Preference {
  std::span<const PathStep> path;
  std::string_view attribute;
  std::string_view label;
};

enum class File { memory, updates, studio };

// The owned preferences of one file, in table order.
std::span<const Preference> preferences(File file);

struct OriginalFile {
  std::optional<std::string> raw;  // absent: the file did not exist
  bool operator==(const OriginalFile&) const = default;
};

inline constexpr std::string_view kStateSchema = "lightweight_ide_background_state.v1";

struct State {
  std::string schema_version{kStateSchema};
  std::string project_root_id;
  std::string profile_config_id;
  LightweightIdeTransactionPhase phase = LightweightIdeTransactionPhase::prepared;
  OriginalFile memory;
  OriginalFile updates;
  std::optional<OriginalFile> studio;  // absent: Studio update checks were not supported
  bool operator==(const State&) const = default;
};

struct Loaded {
  State state;
  std::string bytes;  // the state file as read: the expected bytes of the next write
};

struct Snapshot {
  std::optional<std::string> memory;
  std::optional<std::string> updates;
  std::optional<std::string> studio;
  bool studio_update_supported = false;
};

struct FilePaths {
  std::filesystem::path memory;   // the context's ide.general.xml
  std::filesystem::path updates;  // options/updates.xml
  std::filesystem::path studio;   // options/studio_settings.xml
};

FilePaths file_paths(const LightweightIdeContext& context);
std::filesystem::path state_path(const LightweightIdeContext& context);

// "Lightweight IDE background settings: {message}".
VelmoraError failure(std::string_view message);

// Runs the enable or disable transaction; a dry run writes nothing.
Result<ExtendedSettingsStatus> update(const LightweightIdeContext& context, bool enable, bool dry_run);
Result<ExtendedSettingsStatus> inspect(const LightweightIdeContext& context);
ExtendedSettingsStatus combine(const ExtendedSettingsStatus& extended, const ExtendedSettingsStatus& background);
// Whether a background state exists and loads.
Result<bool> has_ownership(const LightweightIdeContext& context);

Result<std::optional<Loaded>> load(const LightweightIdeContext& context);
// Writes the state over `expected` (absent: the file must not exist); returns the bytes written.
Result<std::string> persist(const LightweightIdeContext& context, const State& state,
                            std::optional<std::string_view> expected);
// Two-space pretty JSON without a final newline, at most 2097152 bytes.
Result<std::string> serialized(const State& state);
// With `probe`, a Studio settings file without a StudioSettings component asks the installation.
Result<Snapshot> read_snapshot(const LightweightIdeContext& context, bool probe);

// The managed text of one file (absent: a new file).
Result<std::string> enabled_raw(const std::optional<std::string>& current, std::span<const Preference> preferences);
Result<SettingsReplacement> restore_raw(const std::optional<std::string>& current,
                                        const std::optional<std::string>& original,
                                        std::span<const Preference> preferences, bool tolerant);
Status verify_restorable(const std::optional<std::string>& current, const std::optional<std::string>& reference,
                         std::span<const Preference> preferences, bool tolerant);
Result<bool> is_managed(const std::optional<std::string>& text, const Preference& preference);
Result<bool> managed_in(const xml_metadata::Document& document, const Preference& preference);
Status validate_raw(const std::optional<std::string>& text, std::span<const Preference> preferences);

Result<xml_metadata::Document> document(std::string_view text);
// The element at `path` below the root; refuses an ambiguous or nested match.
Result<std::optional<xml_metadata::Node>> locate(const xml_metadata::Document& document,
                                                 std::span<const PathStep> path);
// The owned attribute as written (name="value"), when its element carries it.
Result<std::optional<std::string>> attribute_fragment(std::string_view text, const xml_metadata::Document& document,
                                                      const Preference& preference);
// The text with " {attribute}" added at the end of the start tag of the element start..end.
Result<std::string> insert_attribute(std::string_view text, std::size_t start, std::size_t end,
                                     std::string_view attribute);

}  // namespace velmora::lightweight_ide::background
