/*
 * Converts text from project settings into commands, paths and argument lists, and renders
 * commands for reports. The functions share no state; those concerning gwb query the file system
 * afresh on each call. Macro expansion is layered: plain replacement, then a check for leftovers,
 * then anchoring as a path. Building a gwb command and recognising one both rest on the same path
 * resolution, so the two must change together.
 */
#include "commands/launch/command_text.hpp"

#include <sys/stat.h>

#include <array>

#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::commands {

namespace fs = std::filesystem;

namespace {

// Entries must be lower case, because only the argument is lowered before the search. They match
// as substrings, so `auth` also catches `--author=me`.
constexpr std::array<std::string_view, 16> kRedactionKeywords = {
    "password",    "passwd",           "pwd",     "token",  "secret",    "credential", "auth",     "jdbc",
    "databaseurl", "connectionstring", "chat_id", "chatid", "bot_token", "webhook",    "stop.key", "stop_key"};

bool asks_for_redaction(std::string_view argument) {
  const std::string lower = text::ascii_lower(argument);
  for (const std::string_view keyword : kRedactionKeywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// The code point at `index` and its length; invalid bytes count as one non-space character.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t index) {
  // The length returned is at least 1, which lets the scanning loops below advance on invalid
  // bytes too.
  char32_t c = 0;
  const std::size_t length = text::decode_one(s.substr(index), &c);
  if (length == 0) return {0xFFFD, 1};
  return {c, length};
}

// Every occurrence of `from` replaced, left to right, without rescanning the replacement.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern would be found at `start` again and again without moving it, and the loop
  // would not end.
  if (from.empty()) return text;
  std::string out;
  std::size_t start = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, start)) {
    out.append(text, start, hit - start).append(to);
    start = hit + from.size();
  }
  out.append(text, start);
  return out;
}

}  // namespace

fs::path resolve_gwb_path(const fs::path& project_root) {
  const fs::path gwb = project_root / "gwb";
  struct stat st {};
  // stat follows links, so a dangling `gwb` link counts as missing.
  if (::stat(gwb.c_str(), &st) == 0) return gwb;
  return project_root / "./gwb";
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

process::CommandSpec gwb_command_spec(const fs::path& project_root) {
  const fs::path gwb = resolve_gwb_path(project_root);
  if (is_executable_file(gwb)) return process::CommandSpec(paths::display(gwb));
  // Passing the script to the shell needs no execute bit on it. Arguments appended later land
  // after the script path and so reach the script.
  return process::CommandSpec("/bin/sh").arg(paths::display(gwb));
}

process::CommandSpec shell_spec(std::string_view command, const fs::path& cwd) {
  process::CommandSpec spec("/bin/sh");
  // The command is one argument, so the login shell itself parses its quotes, variables and
  // operators.
  spec.arg("-lc").arg(std::string(command));
  spec.cwd = cwd;
  return spec;
}

std::optional<fs::path> command_spec_project_gwb_root(const process::CommandSpec& spec) {
  // The working directory is the candidate root, so without one there is nothing to compare the
  // wrapper with.
  if (!spec.cwd) return std::nullopt;
  std::string_view program = spec.program;
  if (program == "/bin/sh") {
    if (spec.args.empty()) return std::nullopt;
    program = spec.args.front();
  }
  if (fs::path(program) != resolve_gwb_path(*spec.cwd)) return std::nullopt;
  return spec.cwd;
}

std::string trim_matching_quotes(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  // The size test keeps a lone quote from matching itself. Only the outer pair goes: `"'a'"`
  // becomes `'a'`.
  if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') && trimmed.front() == trimmed.back()) {
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

std::string expand_intellij_value(std::string_view value, const fs::path& project_dir,
                                  std::string_view configuration_name) {
  static constexpr std::array<std::string_view, 6> kPathMacros = {"\\$PROJECT_DIR\\$",    "$PROJECT_DIR$",
                                                                  "\\$ProjectFileDir\\$", "$ProjectFileDir$",
                                                                  "$PROJECT_DIR$",        "$ProjectFileDir$"};
  const std::string dir = paths::display(project_dir);
  std::string out(value);
  for (const std::string_view macro : kPathMacros) out = replace_all(std::move(out), macro, dir);
  out = replace_all(std::move(out), "$RunConfigurationName$", configuration_name);
  out = replace_all(std::move(out), "$ConfigurationName$", configuration_name);
  if (out.starts_with("file://")) out.erase(0, 7);
  // Changes only the separator directly after the directory: `/p\a\b` becomes `/p/a\b`.
  return replace_all(std::move(out), dir + "\\", dir + "/");
}

Result<std::string> expand_intellij_value_checked(std::string_view value, const fs::path& project_dir,
                                                  std::string_view configuration_name, std::string_view label) {
  std::string expanded = expand_intellij_value(value, project_dir, configuration_name);
  // Checks the expanded text, so a `$name$` brought in by the directory or configuration name is
  // refused as well.
  if (contains_unresolved_intellij_macro(expanded)) {
    return VelmoraError::message("unresolved IntelliJ macro in " + std::string(label) + ": " + expanded);
  }
  return expanded;
}

Result<fs::path> expand_intellij_path_checked(std::string_view value, const fs::path& project_dir,
                                              std::string_view configuration_name, std::string_view label) {
  fs::path path(TRY(expand_intellij_value_checked(value, project_dir, configuration_name, label)));
  if (path.is_absolute()) return path;
  return project_dir / path;
}

// Quotes group but do not delimit: `-Da="x y" b` gives `-Da=x y` and `b`. Empty tokens are
// dropped, so `""` adds no argument.
Result<std::vector<std::string>> split_command_arguments(std::string_view input) {
  std::vector<std::string> tokens;
  std::string token;
  bool quoted = false;
  std::size_t i = 0;
  while (i < input.size()) {
    const char byte = input[i];
    if (byte == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (byte == '\\') {
      // A backslash escapes only a double quote. Elsewhere it is kept, so `C:\dir` survives
      // unchanged.
      if (i + 1 < input.size() && input[i + 1] == '"') {
        token.push_back('"');
        i += 2;
      } else {
        token.push_back('\\');
        ++i;
      }
      continue;
    }
    const auto [c, length] = char_at(input, i);
    if (!quoted && text::is_unicode_white_space(c)) {
      if (!token.empty()) tokens.push_back(std::exchange(token, {}));
    } else {
      token.append(input.substr(i, length));
    }
    i += length;
  }
  // Quoting still open at the end would have merged the remaining words into one token, so the
  // whole input is refused.
  if (quoted) {
    return VelmoraError::message("unsupported IntelliJ argument string with unmatched double quote: " +
                                 std::string(input));
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

std::string append_env_value(const std::optional<std::string>& current, std::string_view addition) {
  // Blank means empty after trimming, but a value that is kept is joined untrimmed.
  if (current && !text::trim(*current).empty()) return *current + " " + std::string(addition);
  return std::string(addition);
}

bool contains_unresolved_intellij_macro(std::string_view s) {
  if (s.find("${") != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ended = false;
    while (j < s.size()) {
      if (s[j] == '$') return j > i + 1;
      const auto [c, length] = char_at(s, j);
      // A slash or white space ends the candidate, and the search resumes after its `$`. In
      // `$HOME/x$A$` the first `$` fails at the slash, then `$A$` matches.
      if (c == '/' || text::is_unicode_white_space(c)) {
        ended = true;
        break;
      }
      j += length;
    }
    // The end was reached without meeting another `$`, so no later pair can exist.
    if (!ended) return false;
    ++i;
  }
  return false;
}

std::string normalized_path_text(std::string_view value) {
  std::string out(text::trim(value));
  // Converted before the stripping below, so trailing backslashes go too: `C:\a\` becomes `C:/a`.
  // A lone `/` ends up empty.
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string report_quote_arg(std::string_view argument) {
  bool needs_quotes = argument.empty();
  for (std::size_t i = 0; i < argument.size() && !needs_quotes;) {
    const auto [c, length] = char_at(argument, i);
    needs_quotes = text::is_unicode_white_space(c);
    i += length;
  }
  if (!needs_quotes) return std::string(argument);
  std::string out = "'";
  for (const char c : argument) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: `it's a` becomes `'it'\''s a'`.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string format_command_for_report(const process::CommandSpec& spec) {
  std::string out = report_quote_arg(spec.program);
  // Carries the redaction over to the following argument: `--password x` prints as `--password
  // <redacted>`.
  bool redact_next = false;
  for (const std::string& argument : spec.args) {
    out.push_back(' ');
    if (redact_next) {
      out += "<redacted>";
      redact_next = false;
    } else if (asks_for_redaction(argument)) {
      // Cuts at the first equals sign, so `-Dtoken=a=b` prints as `-Dtoken=<redacted>`.
      if (const auto equals = argument.find('='); equals != std::string::npos) {
        out += report_quote_arg(std::string_view(argument).substr(0, equals)) + "=<redacted>";
      } else {
        out += report_quote_arg(argument);
        redact_next = true;
      }
    } else {
      out += report_quote_arg(argument);
    }
  }
  return out;
}

std::optional<std::string> read_external_tool_option(const xml_metadata::Node& tool, std::string_view name) {
  for (const xml_metadata::Node child : tool.children()) {
    if (!child.has_local_name("option") || child.attribute("name") != name) continue;
    const auto value = child.attribute("value");
    if (!value) return std::nullopt;
    // Copied into a string, so the result does not depend on the XML node staying alive.
    return std::string(*value);
  }
  return std::nullopt;
}

}  // namespace velmora::commands
