#pragma once
// Read-only tests of how an IDE process's command line names a project root. Nothing here
// fails or blocks beyond resolving paths in the file system; a path that cannot be resolved is
// used as written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ide {

// Two keys of one path, compared byte for byte: `lexical` is the path as written, `resolved`
// the path after its longest existing ancestor has been canonicalised (the rest appended).
struct NormalizedPathKeys {
  std::string lexical;
  std::string resolved;
};

// Display text (invalid UTF-8 as U+FFFD) without trailing "/" or "\" while more than one
// character remains.
std::string normalized_path_key(const std::filesystem::path& path);
NormalizedPathKeys normalized_path_keys(const std::filesystem::path& path);

// True when the path equals the root or lies below it, by lexical keys first, then by resolved
// keys. The second form trims the value of Unicode white space first.
bool path_is_under_project_root(const std::filesystem::path& path, const std::filesystem::path& root);
bool path_matches_or_is_under_root(std::string_view value, const std::filesystem::path& root);
// The same with the root's keys resolved once by the caller (as a scan over many processes does).
bool path_is_under_project_root(const std::filesystem::path& path, const NormalizedPathKeys& root_keys);
bool path_matches_or_is_under_root(std::string_view value, const NormalizedPathKeys& root_keys);

// The value of a property given by its prefix (ending in "="), such as "-Dstudio.sdkroot=":
// quoted values run to their closing quote (none when it is missing); plain values run to the
// first white space or ";". A property with nothing after "=" gives the empty text.
std::optional<std::string> extract_quoted_property(std::string_view command_line, std::string_view prefix);

// True when the key occurs after start/white space/quote/"=" and before end/white
// space/quote/"/"/":"/";"/"\". An empty key never matches.
bool command_line_contains_normalized_root(std::string_view command_line, std::string_view key);

// True when "-Dstudio.sdkroot=" or else "-Didea.properties.file=" names the root or a path
// below it.
bool command_line_has_project_bound_studio_path(std::string_view command_line, const std::filesystem::path& root);
bool command_line_has_project_bound_studio_path(std::string_view command_line, const NormalizedPathKeys& root_keys);

// True when the Studio profile paths name the root, or the command line contains the root's
// lexical or resolved key at a token boundary. Case-sensitive.
bool command_line_references_project_root(std::string_view command_line, const std::filesystem::path& root);
bool command_line_references_project_root(std::string_view command_line, const NormalizedPathKeys& root_keys);

// The parent of the nearest component named ".idea" (ASCII case ignored, valid UTF-8 only),
// walking from the path itself towards the top; none when there is no such component or it has
// no parent. Purely lexical.
std::optional<std::filesystem::path> parent_of_nearest_idea_component(const std::filesystem::path& path);

// The non-blank "-Dstudio.sdkroot=" value as written, else the directory above the ".idea"
// component of the non-blank "-Didea.properties.file=" value, else none. Purely lexical.
std::optional<std::filesystem::path> project_bound_studio_root_from_command_line(std::string_view command_line);

}  // namespace velmora::ide
