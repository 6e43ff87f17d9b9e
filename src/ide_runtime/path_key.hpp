#pragma once
// Small pure helpers on which the inventory's guards rest: a case-insensitive comparison key
// for paths, lexical normalisation and containment, identifiers, one XML value reader, the
// application-bundle test, an order-keeping de-duplicating append and the wall clock.
//
// Nothing here touches the file system except is_app_bundle, and nothing resolves a symbolic
// link. Their exact semantics (case folding, separators, "..", what counts as under a
// directory) are relied on by callers: neither strengthen nor weaken them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {

// The path's display form (invalid UTF-8 shown as U+FFFD); used wherever a path becomes text.
std::string display(const std::filesystem::path& path);

// The display form in full Unicode lower case; separators, a trailing "/", "." and ".." kept.
std::string path_key(const std::filesystem::path& path);

// True exactly when the two keys are equal: "/A/B" and "/a/b" are the same path,
// "/a/b/" and "/a/b" are not.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Rebuilds the path from its components: "." skipped, ".." removes the last kept component
// (nothing at the root or at the start of a relative path), repeated and trailing separators
// gone. "/a/b/../c" -> "/a/c", "/.." -> "/", "../x" -> "x", "" -> "".
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// True when the normalised path's key starts with the normalised root's key followed by "/":
// a directory is not under itself, "/a/bc" is not under "/a/b", case is ignored, and every
// absolute path is under "/".
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// "{prefix}:{display form}".
std::string path_id(std::string_view prefix, const std::filesystem::path& path);

// The trimmed "value" attribute of the first direct child element whose tag name is exactly
// `child_name`; nothing when that child lacks the attribute or it is blank (later children of
// the same name are not consulted).
std::optional<std::string> child_value(const xml_metadata::Node& element, std::string_view child_name);

// True when the path itself (a final symbolic link not followed) is a directory whose
// extension is "app" in any ASCII case.
bool is_app_bundle(const std::filesystem::path& path);

// Appends `value` unless an equal string (byte for byte) is already in the list.
void push_unique_string(std::vector<std::string>& list, std::string value);

// Wall clock in milliseconds since the Unix epoch (seconds * 1000 + nanoseconds / 1e6); 0
// before the epoch.
std::uint64_t unix_time_millis();

// Saturating addition of a duration to a time.
std::uint64_t saturating_add(std::uint64_t time, std::uint64_t duration) noexcept;

}  // namespace velmora::ide_runtime
