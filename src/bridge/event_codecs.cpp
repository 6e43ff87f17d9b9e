/*
 * Turns a one-member {"name": null} object into an index in the caller's name list, and hands
 * every other shape, plain strings included, to json::read_variant.
 */
#include "bridge/event_codecs.hpp"

namespace velmora::bridge {

Result<std::size_t> read_wire_variant(const json::Value& value, std::span<const std::string_view> names) {
  if (value.is_object() && value.members().size() == 1 && value.members().front().value.is_null()) {
    const std::string& name = value.members().front().key;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return json::unknown_variant(value, name, names);
  }
  return json::read_variant(value, names);
}

}  // namespace velmora::bridge
