#pragma once
// A bounded, one-pass projection of an IDE's product-information JSON document onto the five
// keys the engine uses ("version", "productCode", "buildNumber", "bundledPlugins",
// "modules"). Every other value is checked for JSON syntax and dropped without being built.
// A selected key that is missing, of the wrong type or over its bound doesn't fail the parse:
// it is that field's outcome, and the caller decides what it needs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace velmora::product_metadata_projection {

// The outcome of one selected key.
struct Absent {  // the key didn't occur, or the document isn't a JSON object
  bool operator==(const Absent&) const = default;
};
struct WrongType {  // not a string, or not an array, as the key requires
  bool operator==(const WrongType&) const = default;
};
struct InvalidMember {  // a list member that isn't a string or is over the member bound
  bool operator==(const InvalidMember&) const = default;
};
struct ExceedsBound {  // a string over its byte bound, or a list with too many members
  bool operator==(const ExceedsBound&) const = default;
};
template <class T>
struct Present {
  T value;
  bool operator==(const Present&) const = default;
};
template <class T>
using Field = std::variant<Absent, WrongType, InvalidMember, ExceedsBound, Present<T>>;

using TextList = std::vector<std::string>;

struct Product {
  Field<std::string> version;       // "version"
  Field<std::string> product_code;  // "productCode"
  Field<std::string> build_number;  // "buildNumber"
  Field<TextList> plugins;          // "bundledPlugins"
  Field<TextList> modules;          // "modules"

  bool operator==(const Product&) const = default;
};

// The caller's limits, all in bytes except the member count.
struct ProductLimits {
  std::uint64_t max_list_members = 0;
  std::uint64_t max_list_member_bytes = 0;
  std::uint64_t max_input_bytes = 0;
  std::uint64_t max_scalar_bytes = 0;
};

// What to expect at one place of the document (the variant index is the seed's tag).
namespace seed {
struct Product {  // the two lists are discarded
  ProductLimits limits;
};
struct ProductWithLists {
  ProductLimits limits;
};
struct Scalar {
  std::uint64_t max_bytes = 0;
};
struct List {
  std::uint64_t max_members = 0;
  std::uint64_t max_member_bytes = 0;
};
struct Discard {};
}  // namespace seed
using ProjectionSeed = std::variant<seed::Product, seed::ProductWithLists, seed::Scalar, seed::List, seed::Discard>;
using ProductSeed = std::variant<seed::Product, seed::ProductWithLists>;

// Reads one JSON document (only borrowed; kept strings are copied, trimmed of Unicode white
// space and bounded). Fails, with no Product, when the document is longer than
// `max_input_bytes` ("IDE product metadata exceeds its input bound"), nests arrays and
// objects more than 127 deep, has a syntax error or anything but JSON white space after the
// value; syntax errors carry their line and column.
std::expected<Product, JsonError> parse(std::string_view document, const ProductSeed& seed);

}  // namespace velmora::product_metadata_projection
