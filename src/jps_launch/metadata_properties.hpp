#pragma once
// The two properties formats the launch model accepts. JPS metadata properties (the project's
// idea.properties, product.properties and project-version.properties) are Java properties held
// to fixed bounds: no continuation lines, keys of 1 to 256 and values of 1 to 65,536 bytes
// without control characters, no two keys equal after decoding. A JDK "release" file is read
// as raw key/value lines whose quotes stay in the value. Pure text functions.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::headless_jps {

using MetadataProperties = std::map<std::string, std::string>;
using JdkReleaseProperties = std::map<std::string, std::string>;

inline constexpr std::size_t METADATA_PROPERTIES_MAX_BYTES = 2'097'152;
inline constexpr std::size_t METADATA_KEY_MAX_BYTES = 256;
inline constexpr std::size_t METADATA_VALUE_MAX_BYTES = 65'536;

namespace metadata_properties {

// The map, or a fixed message without the file's name.
Result<MetadataProperties> parse(std::string_view text);
// One escaped key or value decoded and checked against its byte bound.
Result<std::string> decode(std::string_view fragment, std::size_t max_bytes);
// The JDK release map; messages name the file.
Result<JdkReleaseProperties> parse_jdk_release(std::string_view text, const std::filesystem::path& path);
// Whether the text holds U+0000..U+001F or U+007F..U+009F.
bool contains_control(std::string_view text) noexcept;

}  // namespace metadata_properties

// parse, its message prefixed with "JPS metadata properties `{path}`: ".
Result<MetadataProperties> parse_metadata_properties(std::string_view text, const std::filesystem::path& path);
// The non-empty value of a key, or "JPS metadata is missing `{key}`".
Result<std::string> required_metadata_property(const MetadataProperties& properties, std::string_view key);

}  // namespace velmora::headless_jps
