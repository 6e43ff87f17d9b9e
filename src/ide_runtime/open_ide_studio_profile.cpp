// idea.properties preparation and the Studio trust file.

#include "ide_runtime/open_ide_studio_profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/ide_support_routines.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/studio_properties.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "project/vm_parameters.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {

namespace {

namespace fs = std::filesystem;

// Splits on "\n" and drops one "\r" before it, so "a\r\nb" gives "a" and "b". A final newline adds
// no empty last line: "a\n" gives just "a". Rejoining the lines therefore loses that newline,
// which the preparation below puts back.
std::vector<std::string> split_property_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Only "=" separates key from value here, and the first one counts: " a = b=c" yields "a". Comment
// lines and lines without "=" yield nothing. The result is a view into the line, so it must not
// outlive it.
std::optional<std::string_view> property_entry_key(std::string_view line) {
  const auto trimmed = text::trim(line);
  if (trimmed.starts_with('#') || trimmed.starts_with('!')) return std::nullopt;
  const auto eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return text::trim(trimmed.substr(0, eq));
}

// The two lists of the trust file: path to flag, held in key order, and plain paths in the order
// first met.
struct TrustState {
  std::map<std::string, std::string> projects;
  std::vector<std::string> paths;
};

// With HOME "/home/dev/" and the root "/home/dev/app", the result is "/home/dev/app" followed by
// "$USER_HOME$/app". Without a HOME value only the absolute form is wanted.
std::vector<std::string> wanted_trusted_paths(const fs::path& project_root) {
  std::vector<std::string> wanted{paths::display(project_root)};
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return wanted;
  std::string base(home);
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  const std::string root = paths::display(project_root);
  // The character after the prefix must be "/", otherwise "/home/dev2/app" would pass as lying in
  // "/home/dev". The length test leaves out the home directory itself, which has no relative part.
  if (root.size() > base.size() + 1 && root.starts_with(base) && root[base.size()] == '/') {
    std::string_view relative(root);
    relative.remove_prefix(base.size());
    while (relative.starts_with('/')) relative.remove_prefix(1);
    std::string form = "$USER_HOME$/" + std::string(relative);
    if (form != wanted.front()) wanted.push_back(std::move(form));
  }
  return wanted;
}

// Elements are matched by local name at any depth, not by the component around them. The state
// copies its strings, so the text may be moved away afterwards.
Result<TrustState> read_trust_state(std::string_view text, const fs::path& path) {
  auto document = xml_metadata::parse(text);
  if (!document) {
    return VelmoraError::message(fmt::format("failed to parse Studio trusted paths file `{}`: {}", paths::display(path),
                                             document.error().text()));
  }
  TrustState state;
  for (auto node : document->root().descendants()) {
    if (!node.is_element()) continue;
    if (node.local_name() == "entry") {
      if (const auto key = node.attribute("key")) {
        // A repeated key keeps its last value, and an entry without a value counts as "true".
        state.projects[std::string(*key)] = std::string(node.attribute("value").value_or("true"));
      }
    } else if (node.local_name() == "option") {
      // The options that merely wrap a map or list carry a name but no value, so they add no path.
      if (const auto value = node.attribute("value")) {
        if (std::find(state.paths.begin(), state.paths.end(), *value) == state.paths.end()) {
          state.paths.emplace_back(*value);
        }
      }
    }
  }
  return state;
}

// Builds the whole file from the state alone. Paths are escaped because characters such as "&" or
// a quote would break the attribute.
std::string render_trust_state(const TrustState& state) {
  std::string out =
      "<application>\n  <component name=\"Trusted.Paths\">\n    <option name=\"TRUSTED_PROJECT_PATHS\">\n"
      "      <map>\n";
  for (const auto& [key, value] : state.projects) {
    out += fmt::format("        <entry key=\"{}\" value=\"{}\" />\n", project::escape_xml_attribute(key),
                       project::escape_xml_attribute(value));
  }
  out += "      </map>\n    </option>\n  </component>\n";
  if (!state.paths.empty()) {
    out += "  <component name=\"Trusted.Paths.Settings\">\n    <option name=\"TRUSTED_PATHS\">\n      <list>\n";
    for (const auto& value : state.paths)
      out += fmt::format("        <option value=\"{}\" />\n", project::escape_xml_attribute(value));
    out += "      </list>\n    </option>\n  </component>\n";
  }
  out += "</application>\n";
  return out;
}

}  // namespace

Result<std::pair<std::string, bool>> render_studio_idea_property(std::string_view text, std::string_view key,
                                                                 std::string_view value, const fs::path& path) {
  auto lines = split_property_lines(text);
  std::optional<std::size_t> found;
  // The scan goes on after a match so that a second entry is noticed; replacing just one of two
  // would leave the effective value unclear.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (property_entry_key(lines[i]) != key) continue;
    if (found) {
      return VelmoraError::message(
          fmt::format("Studio idea.properties file `{}` contains multiple `{}` entries", paths::display(path), key));
    }
    found = i;
  }
  const std::string line = fmt::format("{}={}", key, value);
  if (found) {
    // The whole line is compared, so "key = value" with blanks is rewritten and counts as a
    // change. An exact match returns the original text with its line endings untouched.
    if (lines[*found] == line) return std::pair{std::string(text), false};
    lines[*found] = line;
  } else {
    // Adding "b=2" to "a=1\n" gives "a=1\n\nb=2". An empty file, or one already ending in a blank
    // line, gets no extra separator.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(line);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return std::pair{std::move(joined), true};
}

Status validate_studio_properties_path(const fs::path& project_root, const fs::path& properties_path,
                                       std::string_view properties_text, std::string_view key, std::string_view label) {
  const auto value = TRY(read_idea_properties_value_from_raw(properties_text, key, properties_path));
  if (!value || text::trim(*value).empty()) return ok();
  // The expanded path is what gets checked and shown in the refusal, not the text as written in
  // the file.
  const fs::path expanded = expand_studio_properties_path(project_root, *value);
  if (path_is_under(expanded, project_root)) return ok();
  return VelmoraError::message(fmt::format("refusing to use Studio {} path outside project root from `{}`: `{}`", label,
                                           paths::display(properties_path), paths::display(expanded)));
}

Result<std::optional<std::pair<OpenIdePreparedFile, OpenIdeDiagnostic>>> open_ide_studio_properties_prepared_file(
    const fs::path& project_root, bool overwrite_existing) {
  const fs::path settings = project_root / ".idea" / "settings";
  const fs::path path = settings / "idea.properties";
  std::string text;
  struct stat st {};
  // stat follows links and tells whether something is there to read; lstat then looks at the entry
  // itself, so a link to a regular file is refused too. When stat fails, the text stays empty and
  // the file is built from nothing.
  if (::stat(path.c_str(), &st) == 0) {
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return VelmoraError::message(
          fmt::format("refusing to update Studio idea.properties through non-plain file `{}`", paths::display(path)));
    }
    text = TRY(platform::read_utf8_file(path));
  }
  // Both values are checked before any edit, even when they are about to be replaced: a path
  // outside the project is refused, not silently overwritten.
  TRY(validate_studio_properties_path(project_root, path, text, "idea.config.path", "config"));
  TRY(validate_studio_properties_path(project_root, path, text, "idea.system.path", "system"));
  const std::pair<std::string_view, std::string> wanted[] = {
      {"idea.config.path", paths::display(settings / "config")},
      {"idea.system.path", paths::display(settings / "system")},
  };
  bool changed = false;
  for (const auto& [key, value] : wanted) {
    // Without overwriting, a custom location is kept; it has already passed the check above.
    if (!overwrite_existing) {
      const auto current = TRY(read_idea_properties_value_from_raw(text, key, path));
      if (current && !text::trim(*current).empty()) continue;
    }
    auto [rendered, did_change] = TRY(render_studio_idea_property(text, key, value, path));
    // The next key works on this result, so both edits end up in one text.
    text = std::move(rendered);
    changed = changed || did_change;
  }
  if (!changed) return std::nullopt;
  if (!text.ends_with('\n')) text += '\n';
  return std::pair{
      OpenIdePreparedFile{path, std::move(text), ExpectedUnchecked{}},
      OpenIdeDiagnostic{"info", "project_studio_properties_prepared",
                        "Project-local Studio idea.properties will point to this project's config and system paths "
                        "before opening Studio",
                        paths::display(settings)}};
}

// Reads, merges and writes in that order, and the directory must exist before the write.
Status prepare_open_ide_trust_state(const fs::path& project_root) {
  const fs::path config = TRY(studio_config_dir_for_project_local_state(project_root, "update Studio trust state"));
  const fs::path options = config / "options";
  std::error_code ec;
  fs::create_directories(options, ec);
  if (ec) return IoError::from_errno(ec.value());
  const fs::path path = options / "trusted-paths.xml";
  const auto wanted = wanted_trusted_paths(project_root);

  TrustState state;
  // The writer is told what was seen here: no file, or the exact text that was merged. A change
  // made in between can then be detected rather than lost. A link is not read and leaves the
  // expectation at absent.
  ExpectedCurrentContent expected = ExpectedAbsent{};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto text = TRY(platform::read_utf8_file(path));
    state = TRY(read_trust_state(text, path));
    expected = ExpectedMatches{std::move(text)};
  }
  // Both lists must agree: a "TRUE" flag with the path listed is enough, but a flag without the
  // listed path, or a "false" flag, leads to a rewrite.
  const auto trusted = [&](const std::string& wanted_path) {
    const auto found = state.projects.find(wanted_path);
    return found != state.projects.end() && text::ascii_iequals(found->second, "true") &&
           std::find(state.paths.begin(), state.paths.end(), wanted_path) != state.paths.end();
  };
  if (std::all_of(wanted.begin(), wanted.end(), trusted)) return ok();
  for (const auto& wanted_path : wanted) {
    // This also turns an existing "false" into "true", while entries for other projects stay as
    // read.
    state.projects[wanted_path] = "true";
    if (std::find(state.paths.begin(), state.paths.end(), wanted_path) == state.paths.end()) {
      state.paths.push_back(wanted_path);
    }
  }
  return write_open_ide_prepared_file({path, render_trust_state(state), std::move(expected)});
}

}  // namespace velmora::ide_runtime
