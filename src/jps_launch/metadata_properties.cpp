/*
 * Reads two kinds of key and value text into maps: metadata properties, whose Java escapes are
 * decoded, and JDK release properties, which are taken literally. Both parsers walk the text line
 * by line, skip blank and comment lines, and stop at the first line they cannot accept. A repeated
 * key is an error instead of replacing the earlier value. parse_metadata_properties adds the path
 * to the error text, and required_metadata_property looks up single values in the result.
 */
#include "jps_launch/metadata_properties.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "build_memory_policy/java_properties.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace metadata_properties {
namespace {

// The byte length of a Unicode white-space character at the start of `s`, or 0.
std::size_t unicode_space_length(std::string_view s) noexcept {
  // A character that is not white space also gives 0, so callers need only test for non-zero.
  char32_t c = 0;
  const std::size_t length = text::decode_one(s, &c);
  return length != 0 && text::is_unicode_white_space(c) ? length : 0;
}

bool valid_release_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !contains_control(text);
}

}  // namespace

bool contains_control(std::string_view text) noexcept { return text::has_control_or_invalid(text); }

Result<std::string> decode(std::string_view fragment, std::size_t max_bytes) {
  const auto units = build_memory_policy::decode_java_property_fragment(fragment);
  if (!units) return VelmoraError::message("metadata property contains a malformed escape");
  auto text = build_memory_policy::java_property_text(*units);
  if (!text) return VelmoraError::message("metadata property contains an unpaired surrogate");
  if (text->empty() || text->size() > max_bytes || contains_control(*text)) {
    return VelmoraError::message("metadata property is empty, contains controls or exceeds its bound");
  }
  return std::move(*text);
}

Result<MetadataProperties> parse(std::string_view text) {
  if (text.size() > METADATA_PROPERTIES_MAX_BYTES) {
    return VelmoraError::message("metadata properties exceed their input bound");
  }
  MetadataProperties properties;
  std::size_t start = 0;
  // The bound includes text.size() so that a last line without a terminator is read. For "a=1" the
  // first pass finds no line end and sets start to 4, past the size of 3, which ends the loop.
  while (start <= text.size()) {
    // Either character ends a line, so a CRLF pair yields an extra empty line that is skipped
    // below.
    const std::size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    line = build_memory_policy::trim_properties_whitespace_start(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    // Backslashes pair up as escapes, so only an odd run at the end continues the line: two are
    // one literal backslash and pass, one or three are refused.
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) return VelmoraError::message("metadata properties use an unsupported continuation");
    // Splitting happens before decoding, so a separator that only appears through an escape cannot
    // move the boundary between key and value.
    const auto split = build_memory_policy::split_java_property(line);
    auto key = TRY(decode(split.key, METADATA_KEY_MAX_BYTES));
    auto value = TRY(decode(split.value, METADATA_VALUE_MAX_BYTES));
    if (!properties.emplace(std::move(key), std::move(value)).second) {
      return VelmoraError::message("metadata properties contain equivalent duplicate keys");
    }
  }
  return properties;
}

Result<JdkReleaseProperties> parse_jdk_release(std::string_view text, const fs::path& path) {
  const std::string shown = paths::display(path);
  JdkReleaseProperties properties;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    // Escapes are not decoded in this format, so one trailing backslash is enough to refuse the
    // line, without counting the run.
    if (line.back() == '\\') {
      return VelmoraError::message(fmt::format("JDK release properties `{}` uses an unsupported continuation", shown));
    }
    std::optional<std::size_t> separator;
    // A colon or equals sign anywhere wins over white space before it: "A B=c" has the key "A B".
    // White space separates only when the line holds neither sign.
    if (const std::size_t at = line.find_first_of(":="); at != std::string_view::npos) {
      separator = at;
    } else {
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (unicode_space_length(line.substr(i)) != 0) {
          separator = i;
          break;
        }
      }
    }
    // A bare key with no separator is refused rather than given an empty value.
    if (!separator) return VelmoraError::message(fmt::format("invalid JDK release property in `{}`", shown));
    const std::string_view key = text::trim(line.substr(0, *separator));
    std::string_view value = line.substr(*separator);
    // The separator itself is part of the run removed here, or white space the trim removes.
    const std::size_t run = value.find_first_not_of(" \t:=");
    // In KEY = "x" the separator is at index 4, the run to drop is two characters long, and "x"
    // remains with its quotes. A value made only of separators becomes empty and is refused below.
    value = run == std::string_view::npos ? std::string_view{} : value.substr(run);
    value = text::trim(value);
    // The insertion runs last, so only valid text reaches the map. Empty, overlong and duplicate
    // entries share one message.
    if (!valid_release_text(key, METADATA_KEY_MAX_BYTES) || !valid_release_text(value, METADATA_VALUE_MAX_BYTES) ||
        !properties.emplace(std::string(key), std::string(value)).second) {
      return VelmoraError::message(fmt::format("ambiguous JDK release property in `{}`", shown));
    }
  }
  return properties;
}

}  // namespace metadata_properties

Result<MetadataProperties> parse_metadata_properties(std::string_view text, const fs::path& path) {
  auto properties = metadata_properties::parse(text);
  if (!properties) {
    return VelmoraError::message(
        fmt::format("JPS metadata properties `{}`: {}", paths::display(path), properties.error().text()));
  }
  return std::move(*properties);
}

// An empty value counts as missing. The parser above already refuses empty values, so this matters
// for maps filled another way.
Result<std::string> required_metadata_property(const MetadataProperties& properties, std::string_view key) {
  const auto found = properties.find(std::string(key));
  if (found == properties.end() || found->second.empty()) {
    return VelmoraError::message(fmt::format("JPS metadata is missing `{}`", key));
  }
  return found->second;
}

}  // namespace velmora::headless_jps
