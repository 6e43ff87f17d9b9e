/*
 * Finds project roots in the text of a process's command line and tests whether a given root is
 * named there. Candidates come from two VM properties and from the separate tokens: a lexical cut
 * at a known path part proposes a directory, and otherwise a walk upwards from the path looks for
 * one. Each candidate for the inferred list must pass the marker-file test and is kept once per
 * canonical key. The purely lexical helpers prove nothing about the disk on their own.
 */
#include "process_scan/project_root.hpp"

#include <sys/stat.h>

#include "ide/bounded_occurrence.hpp"
#include "ide/command_line_paths.hpp"
#include "paths/paths.hpp"
#include "process_scan/path_key.hpp"
#include "project/vm_parameters.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;

// The starting directory counts as the first one tested, so a root more than 11 levels above it is
// not found.
constexpr int kMaxDirectoriesTested = 12;

// White space first, then every surrounding double quote, then every surrounding single quote.
std::string_view trim_token(std::string_view token) {
  token = text::trim(token);
  // The order matters for nested quotes: "'a'" becomes a, while '"a"' keeps its double quotes,
  // because they are only exposed after their turn has passed. White space inside the quotes
  // stays.
  for (const char quote : {'"', '\''}) {
    while (!token.empty() && token.front() == quote) token.remove_prefix(1);
    while (!token.empty() && token.back() == quote) token.remove_suffix(1);
  }
  return token;
}

// Callers cut the original text at the returned position, which relies on lowering leaving byte
// positions unchanged.
std::size_t ascii_ifind(std::string_view haystack, std::string_view needle) {
  return text::ascii_lower(haystack).find(text::ascii_lower(needle));
}

// Both slashes count as delimiters, so a path also matches as the front part of a longer one: /a/b
// is found in /a/b/c but not in /a/bc.
bool is_path_delimiter(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U',':
    case U'/':
    case U':':
    case U';':
    case U'=':
    case U'\\':
      return true;
    default:
      return text::is_unicode_white_space(c);
  }
}

}  // namespace

bool is_project_root(const fs::path& dir) {
  struct stat st {};
  const fs::path marker = project::ZedorizidProject(dir).product_properties();
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void push_project_root_candidate(std::vector<fs::path>& roots, std::set<std::string>& seen_keys,
                                 const fs::path& candidate) {
  if (!is_project_root(candidate)) return;
  // The insert is both the duplicate test and the registration. The stored path keeps the spelling
  // that was seen first.
  if (seen_keys.insert(canonical_path_key(candidate)).second) roots.push_back(candidate);
}

std::optional<fs::path> project_root_from_modules_configuration_path(std::string_view token) {
  const std::string_view trimmed = trim_token(token);
  std::size_t at = ascii_ifind(trimmed, "/modules/configuration");
  // Only the two pure spellings match; a mix such as /modules\configuration does not. From
  // /srv/app/modules/configuration/x.xml the result is /srv/app.
  if (at == std::string_view::npos) at = ascii_ifind(trimmed, "\\modules\\configuration");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return fs::path(std::string(trimmed.substr(0, at)));
}

std::optional<fs::path> project_root_from_existing_path_token(std::string_view token) {
  std::string_view trimmed = trim_token(token);
  if (!trimmed.empty() && trimmed.front() == '@') trimmed.remove_prefix(1);
  if (trimmed.empty()) return std::nullopt;
  const fs::path path{std::string(trimmed)};
  if (!path.is_absolute()) return std::nullopt;

  std::error_code ec;
  std::string current = path.native();
  // A directory is tested itself, while a file or a path that does not exist starts the walk at
  // its parent. The error_code overload reports file system errors without throwing.
  if (!fs::is_directory(path, ec)) {
    if (auto parent = paths::parent(current)) current = std::move(*parent);
  }
  for (int tested = 0; tested < kMaxDirectoriesTested; ++tested) {
    if (is_project_root(current)) return fs::path(current);
    auto parent = paths::parent(current);
    if (!parent || parent->empty()) break;
    current = std::move(*parent);
  }
  return std::nullopt;
}

std::optional<fs::path> project_root_from_idea_scoped_path(std::string_view token) {
  std::string converted(trim_token(token));
  // The replacement is one character for one, and the result is cut from this converted copy, so
  // it comes back with forward slashes.
  for (char& c : converted) {
    if (c == '\\') c = '/';
  }
  const std::size_t at = ascii_ifind(converted, "/.idea/");
  if (at == std::string::npos || at == 0) return std::nullopt;
  return fs::path(converted.substr(0, at));
}

std::optional<fs::path> exact_studio_project_root_from_idea_properties_file(const fs::path& path) {
  if (path.is_relative()) return std::nullopt;
  return ide::parent_of_nearest_idea_component(path);
}

std::vector<fs::path> infer_project_roots_from_command_line(std::string_view command_line) {
  std::vector<fs::path> roots;
  std::set<std::string> seen;
  // The properties go first, so their spelling is the one kept when a later token names the same
  // directory.
  if (auto devroot = project::extract_vm_property(command_line, "gw.devroot.dir")) {
    push_project_root_candidate(roots, seen, fs::path(*devroot));
  }
  if (auto classpath = project::extract_vm_property(command_line, "gw.classpath.file")) {
    if (auto root = project_root_from_modules_configuration_path(*classpath)) {
      push_project_root_candidate(roots, seen, *root);
    }
  }
  for (std::string_view token : text::split_white_space(command_line)) {
    token = trim_token(token);
    // -Dkey=/srv/app is reduced to /srv/app. The helpers below trim again, which also removes a
    // quote standing right after the "=".
    if (const std::size_t eq = token.find('='); eq != std::string_view::npos) token = token.substr(eq + 1);
    auto root = project_root_from_modules_configuration_path(token);
    // The walk is tried only when the lexical cut finds nothing; a cut that later fails the marker
    // test is not replaced by a walk.
    if (!root) root = project_root_from_existing_path_token(token);
    if (root) push_project_root_candidate(roots, seen, *root);
  }
  return roots;
}

bool command_line_contains_project_path_candidate(std::string_view command_line, const fs::path& candidate) {
  const std::string rendered = text::lossy_utf8(candidate.native());
  return ide::contains_bounded_occurrence(command_line, text::trim(rendered), is_path_delimiter, is_path_delimiter);
}

bool command_line_contains_project_root(std::string_view command_line, const fs::path& root) {
  if (command_line_contains_project_path_candidate(command_line, root)) return true;
  const fs::path canonical = canonicalize_process_hint_path(root);
  // The second search is skipped when the canonical form equals the root as given, since it would
  // repeat the first.
  return canonical != root && command_line_contains_project_path_candidate(command_line, canonical);
}

}  // namespace velmora::process_scan
