#pragma once
// The text of a record built as nlohmann::ordered_json (keys in the record's field order):
// compact, or indented by two spaces per level when `pretty`. No trailing line feed. Never
// fails: a text that is not UTF-8 is written with U+FFFD in place of its invalid bytes.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::json {

std::string dump(const nlohmann::ordered_json& document, bool pretty);

// The same text, except that a text that is not UTF-8 fails (the JSON variant, with the
// library's message) instead of being repaired: for stored records that must keep their bytes.
Result<std::string> dump_exact(const nlohmann::ordered_json& document, bool pretty);

}  // namespace velmora::json
