/*
 * Decides whether an IDE command line names a project root, and reads such a root back out of one.
 * Property values are cut from the raw text by extract_quoted_property and turned into paths,
 * which are compared with the root through a lexical and a resolved key; the root's keys are also
 * searched for directly between token delimiters. The overloads that take the root as a path
 * compute its keys and pass them on, so a caller holding the keys resolves the root once for many
 * command lines.
 */
#include "ide/command_line_paths.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include "ide/bounded_occurrence.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace velmora::ide {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStudioSdkRoot = "-Dstudio.sdkroot=";
constexpr std::string_view kIdeaPropertiesFile = "-Didea.properties.file=";

std::optional<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// The resolved form: the longest ancestor that canonicalises, with the rest of the path below it.
fs::path resolve_existing_part(const fs::path& path) {
  std::vector<fs::path> tail;  // components below the current ancestor, innermost last
  fs::path current = path;
  while (!current.empty()) {
    // realpath needs the whole path to exist, so the walk drops one component at a time. If only
    // /a exists and links to /z, /a/b/c puts c and then b in `tail`, and the reverse loop rebuilds
    // /z/b/c.
    if (auto real = real_path(current)) {
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) *real /= *it;
      return *real;
    }
    const fs::path parent = current.parent_path();
    // The root directory is its own parent, so the walk would not end without this test.
    if (parent == current) break;
    tail.push_back(current.filename());
    current = parent;
  }
  return path;
}

bool is_blank(std::string_view value) { return text::trim(value).empty(); }

bool keys_contain(const std::string& path_key, const std::string& root_key) {
  // An empty prefix matches every key, so without this test a path starting with "/" would lie
  // below an empty root.
  if (root_key.empty()) return false;
  if (path_key == root_key) return true;
  // The byte after the prefix must be a separator: /p/app holds /p/app/src but not /p/app2.
  return path_key.size() > root_key.size() && path_key.compare(0, root_key.size(), root_key) == 0 &&
         (path_key[root_key.size()] == '/' || path_key[root_key.size()] == '\\');
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

}  // namespace

std::string normalized_path_key(const fs::path& path) {
  std::string key = text::lossy_utf8(path.native());
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key;
}

NormalizedPathKeys normalized_path_keys(const fs::path& path) {
  return {normalized_path_key(path), normalized_path_key(resolve_existing_part(path))};
}

bool path_is_under_project_root(const fs::path& path, const fs::path& root) {
  return path_is_under_project_root(path, normalized_path_keys(root));
}

bool path_is_under_project_root(const fs::path& path, const NormalizedPathKeys& root_keys) {
  const NormalizedPathKeys p = normalized_path_keys(path);
  // Like is compared with like. With /link pointing to /data/app, the path /data/app/x fails
  // against the lexical key /link but passes against the resolved key /data/app.
  return keys_contain(p.lexical, root_keys.lexical) || keys_contain(p.resolved, root_keys.resolved);
}

bool path_matches_or_is_under_root(std::string_view value, const fs::path& root) {
  return path_matches_or_is_under_root(value, normalized_path_keys(root));
}

bool path_matches_or_is_under_root(std::string_view value, const NormalizedPathKeys& root_keys) {
  // A blank value becomes an empty key, which lies below no root.
  return path_is_under_project_root(fs::path(std::string(text::trim(value))), root_keys);
}

std::optional<std::string> extract_quoted_property(std::string_view command_line, std::string_view prefix) {
  const std::size_t at = command_line.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  // A quote right before the prefix encloses the whole argument, as in "-Dstudio.sdkroot=/a b", so
  // the value may hold spaces and ends at the next quote of the same kind: /a b.
  const char outer = at > 0 && (command_line[at - 1] == '"' || command_line[at - 1] == '\'') ? command_line[at - 1] : 0;
  const std::string_view rest = text::trim_start(command_line.substr(at + prefix.size()));
  // A quote that opens the value itself takes precedence over one around the argument.
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const std::size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  if (outer != 0) {
    if (rest.empty()) return std::nullopt;
    const std::size_t close = rest.find(outer);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, close));
  }
  // A plain value ends at the first white space or ";".
  std::size_t end = 0;
  while (end < rest.size()) {
    char32_t c = 0;
    const std::size_t len = text::decode_one(rest.substr(end), &c);
    if (len != 0 && (text::is_unicode_white_space(c) || c == U';')) break;
    // A byte that does not decode stays in the value and is stepped over singly, so the loop
    // advances on invalid UTF-8 too.
    end += len == 0 ? 1 : len;
  }
  std::string_view value = text::trim(rest.substr(0, end));
  while (!value.empty() && value.back() == ';') value.remove_suffix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return std::string(value);
}

bool command_line_contains_normalized_root(std::string_view command_line, std::string_view key) {
  // For the key /p/app, "--path=/p/app/src" matches, while "/p/app2" fails on the character after
  // it and "/x/p/app" on the one before.
  return contains_bounded_occurrence(
      command_line, key, [](char32_t c) { return text::is_unicode_white_space(c) || is_quote(c) || c == U'='; },
      [](char32_t c) {
        return text::is_unicode_white_space(c) || is_quote(c) || c == U'/' || c == U':' || c == U';' || c == U'\\';
      });
}

bool command_line_has_project_bound_studio_path(std::string_view command_line, const fs::path& root) {
  return command_line_has_project_bound_studio_path(command_line, normalized_path_keys(root));
}

bool command_line_has_project_bound_studio_path(std::string_view command_line, const NormalizedPathKeys& root_keys) {
  // An SDK root outside the project does not settle the answer; the properties file is still
  // tried.
  if (auto value = extract_quoted_property(command_line, kStudioSdkRoot);
      value && path_matches_or_is_under_root(*value, root_keys)) {
    return true;
  }
  const auto value = extract_quoted_property(command_line, kIdeaPropertiesFile);
  return value && path_matches_or_is_under_root(*value, root_keys);
}

bool command_line_references_project_root(std::string_view command_line, const fs::path& root) {
  return command_line_references_project_root(command_line, normalized_path_keys(root));
}

bool command_line_references_project_root(std::string_view command_line, const NormalizedPathKeys& root_keys) {
  if (command_line_has_project_bound_studio_path(command_line, root_keys)) return true;
  if (command_line_contains_normalized_root(command_line, root_keys.lexical)) return true;
  // With equal keys a second search would only repeat the first.
  return root_keys.resolved != root_keys.lexical &&
         command_line_contains_normalized_root(command_line, root_keys.resolved);
}

std::optional<fs::path> parent_of_nearest_idea_component(const fs::path& path) {
  std::string current = path.native();
  while (true) {
    const auto name = paths::file_name(current);
    auto parent = paths::parent(current);
    if (name && text::is_valid_utf8(*name) && text::ascii_iequals(*name, ".idea")) {
      if (!parent) return std::nullopt;
      return fs::path(std::move(*parent));
    }
    if (!parent || parent->empty()) return std::nullopt;
    current = std::move(*parent);
  }
}

std::optional<fs::path> project_bound_studio_root_from_command_line(std::string_view command_line) {
  // Here a non-blank SDK root wins outright: it is not checked against a project, and the
  // properties file is then not read.
  if (auto value = extract_quoted_property(command_line, kStudioSdkRoot); value && !is_blank(*value)) {
    return fs::path(*value);
  }
  if (auto value = extract_quoted_property(command_line, kIdeaPropertiesFile); value && !is_blank(*value)) {
    return parent_of_nearest_idea_component(fs::path(*value));
  }
  return std::nullopt;
}

}  // namespace velmora::ide
