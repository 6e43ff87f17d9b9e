/*
 * Looks up object members and names values for error messages; both check the kind first, so an
 * accessor is called only for the kind held.
 */
#include "json/value.hpp"

#include <fmt/format.h>

namespace velmora::json {

const Value* Value::find(std::string_view key) const noexcept {
  if (kind() != Kind::object) return nullptr;
  // A linear scan in document order; the returned pointer borrows from this tree and lives no
  // longer than it.
  for (const Member& member : members()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", boolean());
    case Kind::signed_integer:
      return fmt::format("integer `{}`", signed_integer());
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", unsigned_integer());
    case Kind::floating:
      return fmt::format("floating point `{}`", floating());
    case Kind::string:
      return fmt::format("string \"{}\"", string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

}  // namespace velmora::json
