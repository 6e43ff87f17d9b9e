#pragma once
// The Java properties reader of the build-memory policy: logical lines, the key/value split,
// escape decoding into UTF-16 code units, the decoding of a bounded configuration file's
// bytes, and the key scan every reader of Zedorizid Gradle properties runs.
//
// Two differences from java.util.Properties are part of the format read here: continuation is
// decided before comments are recognised, and escapes decode into UTF-16 code units that the
// caller converts to text (a lone surrogate then fails). "Properties whitespace" is exactly
// space, tab and form feed. All functions are pure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::build_memory_policy {

struct JavaPropertiesLogicalLine {
  std::uint64_t line = 0;  // 1-based number of the physical line it starts on
  std::string text;        // joined; continuation backslashes and continuation indents removed
  bool operator==(const JavaPropertiesLogicalLine&) const = default;
};

// The logical lines of a decoded text, in file order. Lines end at LF, CR or CR LF.
std::vector<JavaPropertiesLogicalLine> java_properties_logical_lines(std::string_view text);

// A raw key and raw value, both still escaped; slices of the line given.
struct JavaPropertySplit {
  std::string_view key;
  std::string_view value;
};

// Splits at the first unescaped '=', ':' or properties whitespace. The caller removes the
// line's leading properties whitespace first.
JavaPropertySplit split_java_property(std::string_view line);

// The UTF-16 code units of an escaped fragment; fails with "ends with a dangling escape" or
// "contains a malformed Unicode escape; expected exactly four hexadecimal digits after `\u`".
Result<std::u16string> decode_java_property_fragment(std::string_view fragment);

// Decoded code units as UTF-8 text; a lone surrogate fails with
// "contains an unpaired UTF-16 surrogate".
Result<std::string> java_property_text(std::u16string_view units);

// The bytes of a configuration file as text: ISO-8859-1 (never fails) or strict UTF-8
// ("{label} `{path}` is not valid UTF-8"). No byte-order mark is removed.
Result<std::string> decode_configuration_text(std::string bytes, const std::filesystem::path& path,
                                              std::string_view label, bool iso_8859_1);

// True for space, tab and form feed.
constexpr bool is_properties_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\f'; }
// The text without its leading properties whitespace.
std::string_view trim_properties_whitespace_start(std::string_view s) noexcept;

// "Zedorizid Gradle properties `{path}` has an invalid {kind} on line {line}: {reason}", where
// kind is "key" or "value".
VelmoraError invalid_gradle_property_line(const std::filesystem::path& path, std::string_view kind, std::uint64_t line,
                                          std::string_view reason);
// "Zedorizid Gradle properties `{path}` defines {key} more than once".
VelmoraError duplicate_gradle_property(const std::filesystem::path& path, std::string_view key);

// Called with the first value found for the wanted key, as text, while the scan runs; its
// failure ends the scan.
using GradlePropertyInterpreter = std::function<Status(const std::string& value)>;

// The key scan over the decoded text of `gradle.properties` for one wanted key: every
// non-comment line's key and value must decode; a second line with the wanted key fails. The
// value found, or nothing. With `interpret`, the first value is handed over as soon as it is
// met, so its own failure comes before a later duplicate.
Result<std::optional<std::string>> scan_zedorizid_gradle_property(std::string_view text,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view key,
                                                                  const GradlePropertyInterpreter& interpret = {});

}  // namespace velmora::build_memory_policy
