#pragma once
// The field tables of the status records, for the module's other records that embed a status.
// Brings in the JSON library: include from .cpp files only.

#include "jps_records/status_records.hpp"
#include "json/decode.hpp"
#include "json/fields.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

// Paths travel as JSON strings of their bytes.
inline constexpr auto kPathCodec =
    json::codec([](const std::filesystem::path& path) { return json::OrderedJson(path.native()); },
                [](const json::Value& value) -> Result<std::filesystem::path> {
                  return std::filesystem::path(TRY(json::read_string(value)));
                });

json::OrderedJson status_to_json(const HeadlessJpsStatus& status);
json::OrderedJson identity_to_json(const HeadlessJpsIdentity& identity);
Result<HeadlessJpsIdentity> decode_identity(const json::Value& value);
// The status's and its identity's path members are all UTF-8.
bool status_paths_are_utf8(const HeadlessJpsStatus& status);
bool identity_paths_are_utf8(const HeadlessJpsIdentity& identity);
inline bool is_utf8_path(const std::filesystem::path& path) { return text::is_valid_utf8(path.native()); }
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

}  // namespace velmora::headless_jps
