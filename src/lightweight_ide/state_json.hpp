#pragma once
// JSON forms the Lightweight IDE state records share (internal to the module; brings in the
// JSON library, so only the records' sources include it).

#include <array>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "json/write.hpp"
#include "lightweight_ide/editor_settings.hpp"

namespace velmora::lightweight_ide::detail {

// An enumeration written as its name; read from the name or from a one-key object whose only
// key is the name and whose value is null.
template <class Enum, std::size_t N>
struct UnitVariant {
  const std::array<std::string_view, N>* names;

  json::OrderedJson write(Enum value) const {
    return json::OrderedJson(std::string((*names)[static_cast<std::size_t>(value)]));
  }
  Result<Enum> read(const json::Value& value) const {
    if (value.is_object() && value.members().size() == 1 && value.members().front().value.is_null()) {
      const auto& key = value.members().front().key;
      for (std::size_t i = 0; i < N; ++i) {
        if (key == (*names)[i]) return static_cast<Enum>(i);
      }
      return std::unexpected(json::unknown_variant(value, key, *names));
    }
    return static_cast<Enum>(TRY(json::read_variant(value, *names)));
  }
};

inline constexpr std::array<std::string_view, 3> kPhaseNames = {"prepared", "transient_applied", "applied"};
inline constexpr UnitVariant<LightweightIdeTransactionPhase, 3> kPhaseCodec{&kPhaseNames};

// The captured boolean leaf and map entry, shared by the editor and extended states.
inline constexpr auto kStoredBooleanOriginalFields = json::strict(
    json::record<StoredBooleanOriginal>(
        "struct StoredBooleanOriginal", json::required("component_existed", &StoredBooleanOriginal::component_existed),
        json::nullable("explicit_value", &StoredBooleanOriginal::explicit_value),
        json::nullable("original_option_xml", &StoredBooleanOriginal::original_option_xml),
        json::required("component_had_only_managed_option", &StoredBooleanOriginal::component_had_only_managed_option)),
    json::Positional::accepted);

inline constexpr auto kStoredMapEntryOriginalFields = json::strict(
    json::record<StoredMapEntryOriginal>(
        "struct StoredMapEntryOriginal", json::nullable("explicit_value", &StoredMapEntryOriginal::explicit_value),
        json::nullable("original_entry_xml", &StoredMapEntryOriginal::original_entry_xml)),
    json::Positional::accepted);

// Two-space pretty JSON, optionally with one final line feed.
inline Result<std::string> pretty_json(const json::OrderedJson& document, bool final_newline) {
  auto text = TRY(json::dump_exact(document, true));
  if (final_newline) text += '\n';
  return text;
}

}  // namespace velmora::lightweight_ide::detail
