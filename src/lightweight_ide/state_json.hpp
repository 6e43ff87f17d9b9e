#pragma once
// JSON forms the Lightweight IDE state records share (internal to the module; brings in the
// JSON library, so only the records' sources include it).

#include <array>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "json/write.hpp"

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

// Two-space pretty JSON, optionally with one final line feed.
inline Result<std::string> pretty_json(const json::OrderedJson& document, bool final_newline) {
  auto text = TRY(json::dump_exact(document, true));
  if (final_newline) text += '\n';
  return text;
}

}  // namespace velmora::lightweight_ide::detail
