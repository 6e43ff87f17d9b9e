#pragma once
// The engine's one strict JSON reader, for every record it reads back from a file.
//
// Accepts exactly one JSON document (RFC 8259, UTF-8) with only white space around it, and
// refuses what a lenient reader would let through: a key repeated in one object ("duplicate
// field `{}`") and arrays and objects nested deeper than the depth bound ("recursion limit
// exceeded"). Every failure is the JSON variant of VelmoraError and names its line and column.
// Typed decoding with the missing-field and unknown-variant rules lives in json/decode.hpp, and
// a record's one field table for writing and reading it in json/fields.hpp.

#include <cstddef>
#include <string_view>

#include "error/result.hpp"
#include "json/value.hpp"

namespace velmora::json {

struct ParseLimits {
  // Open arrays and objects at once, the outermost included.
  std::size_t max_depth = 128;
};

Result<Value> parse(std::string_view text, ParseLimits limits = {});

// The same reading through the JSON library alone, which `parse` falls back on for what its own
// fast reader leaves; apart from that, for the tests that hold the two to the same trees.
Result<Value> parse_with_library(std::string_view text, ParseLimits limits = {});

}  // namespace velmora::json
