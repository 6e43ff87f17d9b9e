#pragma once
// Project roots named by a process's command line. A directory is a project root when
// modules/configuration/product.properties below it is a regular file (links followed). None of
// these functions fails: what cannot be proven yields no root or false. They block only in the
// file system.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::process_scan {

// The marker-file test on the directory as given.
bool is_project_root(const std::filesystem::path& dir);

// Adds the candidate (not canonicalised) when it is a project root and its canonical_path_key
// is not yet in `seen_keys`.
void push_project_root_candidate(std::vector<std::filesystem::path>& roots, std::set<std::string>& seen_keys,
                                 const std::filesystem::path& candidate);

// The text in front of the first "/modules/configuration" (else "\modules\configuration"),
// ASCII case ignored, after trimming white space and surrounding quotes. None at position 0.
// Purely lexical.
std::optional<std::filesystem::path> project_root_from_modules_configuration_path(std::string_view token);

// The nearest project root at or above the absolute path named by the token (one leading "@"
// of an argument file removed), testing at most 12 directories; returned as the token's own
// lexical prefix.
std::optional<std::filesystem::path> project_root_from_existing_path_token(std::string_view token);

// The text in front of the first "/.idea/" (ASCII case ignored, "\" read as "/"). Purely lexical.
std::optional<std::filesystem::path> project_root_from_idea_scoped_path(std::string_view token);

// The directory holding the nearest ".idea" component of an absolute path; none for a relative
// path. Purely lexical.
std::optional<std::filesystem::path> exact_studio_project_root_from_idea_properties_file(
    const std::filesystem::path& path);

// Every proven project root the command line names: "gw.devroot.dir", then "gw.classpath.file",
// then each white-space separated token; first-seen order, no two with the same canonical key.
std::vector<std::filesystem::path> infer_project_roots_from_command_line(std::string_view command_line);

// True when the candidate's text occurs in the command line between delimiters (start/end,
// white space, or one of " ' ( ) , / : ; = \). Case-sensitive.
bool command_line_contains_project_path_candidate(std::string_view command_line,
                                                  const std::filesystem::path& candidate);

// The same test for the root as given, then for its canonical form.
bool command_line_contains_project_root(std::string_view command_line, const std::filesystem::path& root);

}  // namespace velmora::process_scan
