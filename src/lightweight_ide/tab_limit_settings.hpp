#pragma once
// The editor tab limit in a profile's options/ui.lnf.xml: what one reading of the file shows,
// the transient (marker-tagged) and final managed renderings, and its guarded replacement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide {

inline constexpr std::string_view kManagedTabLimitOption = R"(<option name="EDITOR_TAB_LIMIT" value="0" />)";

enum class LightweightIdeSettingState { file_absent, option_absent, explicit_value };
std::string_view setting_state_name(LightweightIdeSettingState state);

struct ObservedSettings {
  std::optional<std::uint64_t> tab_limit;
  std::optional<xml_metadata::SourceRange> component_range;
  std::optional<xml_metadata::SourceRange> option_range;
  std::optional<xml_metadata::SourceRange> marker_range;
  std::optional<xml_metadata::SourceRange> root_range;
  std::optional<std::string> text;  // absent when the file does not exist
  std::optional<std::string> marker_transaction_id;
  bool component_exists = false;
  bool component_semantically_empty = false;
  bool root_semantically_empty = true;
  LightweightIdeSettingState state = LightweightIdeSettingState::file_absent;

  // The exact option element text, when the option exists.
  std::optional<std::string_view> option_xml() const;
};

// The inspection of one ui.lnf.xml text; `label` names it in messages (its path, or a bracketed
// label for an intermediate text).
Result<ObservedSettings> inspect_settings_xml(std::string_view text, std::string_view label);

// Reads the context's ui.lnf.xml (262144 bytes, label "ui.lnf.xml") and inspects it; an absent
// file is the observation of an absent file.
Result<ObservedSettings> read_observed_settings_for_context(const LightweightIdeContext& context);

// The managed text with the transaction marker above its option.
Result<std::string> render_transient_settings(const ObservedSettings& observed, std::string_view transaction_id);

// The transient text without its marker; it must show tab limit 0 and no marker.
Result<std::string> render_final_settings_from_transient(const ObservedSettings& transient);

// Commits a replacement of ui.lnf.xml against the observed bytes.
Status apply_settings_replacement(const LightweightIdeContext& context, const ObservedSettings& observed,
                                  const SettingsReplacement& replacement);

}  // namespace velmora::lightweight_ide
