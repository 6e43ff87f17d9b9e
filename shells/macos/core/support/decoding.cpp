/*
 * Holds the non-template half of the decoders: readers that test a value's kind before taking its
 * content, and the lookup and error wrapping behind keyed records. Failures travel up as values,
 * and each level puts its key in front, so the text ends as a path to the bad value.
 */
#include "support/decoding.hpp"

#include "json/parse.hpp"

namespace velmora::mac::decoding {

Decoded<Value> parseDocument(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(DecodingError{"the data is not valid JSON: " + parsed.error().text()});
  return std::move(*parsed);
}

DecodingError typeMismatch(const Value& found, std::string_view expected) {
  return DecodingError{"expected " + std::string(expected) + " but found " + found.describe()};
}

Decoded<bool> boolean(const Value& value) {
  if (value.kind() != Value::Kind::boolean) return std::unexpected(typeMismatch(value, "a boolean"));
  return value.boolean();
}

Decoded<std::string> string(const Value& value) {
  if (value.kind() != Value::Kind::string) return std::unexpected(typeMismatch(value, "a string"));
  return value.string();
}

Decoded<double> number(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::floating:
      return value.floating();
    case Value::Kind::signed_integer:
      // Beyond 2^53 neighbouring integers can merge: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(value.signed_integer());
    case Value::Kind::unsigned_integer:
      return static_cast<double>(value.unsigned_integer());
    default:
      return std::unexpected(typeMismatch(value, "a number"));
  }
}

Decoded<Keyed> Keyed::open(const Value& value, std::string_view typeName) {
  if (!value.is_object()) return std::unexpected(typeMismatch(value, std::string(typeName) + " (an object)"));
  // The record keeps a pointer, so `value` must outlive it.
  return Keyed(value);
}

const Value* Keyed::present(std::string_view key) const {
  const Value* member = value_->find(key);
  if (member == nullptr || member->is_null()) return nullptr;
  return member;
}

DecodingError Keyed::at(std::string_view key, const DecodingError& inner) {
  // A list index joins its key directly: "runs" and "[2]: x" give "runs[2]: x".
  return DecodingError{std::string(key) + (inner.description.starts_with("[") ? "" : ": ") + inner.description};
}

DecodingError Keyed::keyNotFound(std::string_view key) const {
  // present() treats null as absent, so a second lookup tells the two apart.
  if (value_->find(key) != nullptr) return DecodingError{std::string(key) + ": expected a value but found null"};
  return DecodingError{"no value for the required key `" + std::string(key) + "`"};
}

}  // namespace velmora::mac::decoding
