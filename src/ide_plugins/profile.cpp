/*
 * Works out the configuration and plug-ins directories a project uses.
 * resolve_active_plugin_profile starts from the given defaults and lets the project's
 * idea.properties override them: the file is checked and read, read_unique_idea_property picks out
 * each value, resolve_project_profile_path expands it, and validate_project_directory_path
 * confines the result to the project. These checks compare path prefixes against resolved paths,
 * so the project root passed in must be canonical, as canonical_project_root returns it. Nothing
 * is created or written, and the directories returned need not exist.
 */
#include "ide_plugins/profile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "ide_plugins/bounded_file.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace velmora::ide_plugins {
namespace {

constexpr std::string_view kPropertiesLabel = "Studio idea.properties";

std::string shown(const std::filesystem::path& path) { return paths::display(path); }

bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto rest = paths::strip_prefix(path.native(), root.native());
  // An empty remainder means the path is the root itself, which does not count as below it.
  return rest && !rest->empty();
}

// Resolves links and needs the path to exist; a missing path comes back as the Io error.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return resolved;
}

VelmoraError outside_root(std::string_view label, const std::filesystem::path& path) {
  return VelmoraError::message(
      fmt::format("refusing to use `{}` outside the selected project root: {}", label, shown(path)));
}

// The message runs path, what, key, after, for example: file `...` has an empty or malformed
// `idea.config.path` value.
VelmoraError properties_error(std::string_view what, const std::filesystem::path& properties_path, std::string_view key,
                              std::string_view after = "") {
  return VelmoraError::message(
      fmt::format("Studio idea.properties file `{}` {} `{}`{}", shown(properties_path), what, key, after));
}

// The key part of a properties line: up to the first unescaped "=", ":" or white space; nothing
// when the line has no such end. `rest` receives what follows it.
std::optional<std::string_view> key_part(std::string_view line, std::string_view& rest) {
  std::size_t i = 0;
  while (i < line.size()) {
    // An escaped byte can't end the key, so both bytes are stepped over: `a\=b=c` splits into
    // `a\=b` and `=c`.
    if (line[i] == '\\') {
      i += 2;
      continue;
    }
    if (line[i] == '=' || line[i] == ':') break;
    char32_t c = 0;
    const auto length = text::decode_one(line.substr(i), &c);
    if (length > 0 && text::is_unicode_white_space(c)) break;
    // Bytes that don't decode advance by one, so the loop moves on in any case.
    i += length == 0 ? 1 : length;
  }
  // Tested with >= because a backslash as the last byte steps the index past the end.
  if (i >= line.size()) return std::nullopt;
  rest = line.substr(i);
  return line.substr(0, i);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves the backslash escapes of a raw value. It works on a value already cut from its line, so
// an escape that yields a line feed can't split the entry.
Result<std::string> decode_value(std::string_view raw, std::string_view key,
                                 const std::filesystem::path& properties_path) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    // A backslash at the end of the line would continue the value on the next one. That is refused
    // and not joined.
    if (i + 1 == raw.size()) return properties_error("has an unsupported continued", properties_path, key, " value");
    const char next = raw[++i];
    switch (next) {
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // The slice may start exactly at the end of the text and is then empty; the size test
        // turns this and any shorter slice into an error.
        const auto digits = raw.substr(i + 1, 4);
        bool valid = digits.size() == 4;
        std::uint32_t value = 0;
        for (std::size_t d = 0; valid && d < digits.size(); ++d) {
          if (d == 0 && digits[d] == '+') continue;
          if ((static_cast<unsigned char>(digits[d]) & 0x80) != 0) valid = false;
          const int digit = hex_digit(digits[d]);
          if (digit < 0) valid = false;
          value = value * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        // Each escape must be a character by itself. Surrogate halves are refused, so a character
        // above U+FFFF can't be written as a pair of escapes.
        if (!valid || (value >= 0xD800 && value <= 0xDFFF)) {
          return properties_error("has an invalid Unicode escape in", properties_path, key);
        }
        text::append_utf8(out, static_cast<char32_t>(value));
        // Lands on the last digit; the loop's own increment then moves past it.
        i += 4;
        break;
      }
      default: {
        // The escaped character whole, also when it is more than one byte.
        char32_t c = 0;
        const auto length = text::decode_one(raw.substr(i), &c);
        const std::size_t take = length == 0 ? 1 : length;
        out.append(raw.substr(i, take));
        // Leaves the index on the character's last byte, again for the loop's increment.
        i += take - 1;
      }
    }
  }
  // Trimmed after decoding, so white space written as an escape at either end is removed too.
  return std::string(text::trim(out));
}

}  // namespace

Result<std::filesystem::path> canonical_project_root(const std::filesystem::path& root) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(root, ec);
  if (ec) {
    return VelmoraError::message(fmt::format("selected project root is unavailable at {}: {}", shown(root),
                                             IoError::from_errno(ec.value()).text()));
  }
  struct stat st {};
  // canonical also succeeds for a plain file, so the kind is tested separately.
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message(fmt::format("selected project root is not a directory: {}", shown(resolved)));
  }
  return resolved;
}

// Walks from the root down to the path, its last component included, and refuses the first symlink
// it meets. The root itself is not examined.
Status validate_project_path_components(const std::filesystem::path& project_root, const std::filesystem::path& path,
                                        std::string_view label) {
  const auto rest = paths::strip_prefix(path.native(), project_root.native());
  if (!rest) return outside_root(label, path);
  if (rest->empty()) {
    return VelmoraError::message(fmt::format("refusing to use the selected project root itself as `{}`", label));
  }
  std::filesystem::path walked = project_root;
  for (const auto& component : *rest) {
    // Anything but an ordinary name, such as a parent step, would make the walked prefix differ
    // from the place finally reached.
    if (component.kind != paths::ComponentKind::normal) {
      return VelmoraError::message(fmt::format("`{}` contains an unsafe path component: {}", label, shown(path)));
    }
    walked /= std::string(component.bytes);
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      // Nothing can exist below a missing component, so the rest needs no look. Paths that are yet
      // to be created pass this way.
      if (errno == ENOENT) return ok();
      return VelmoraError::io_last();
    }
    if (S_ISLNK(st.st_mode)) {
      return VelmoraError::message(fmt::format("`{}` traverses a symlink at {}", label, shown(walked)));
    }
  }
  return ok();
}

// Accepts a directory strictly below the project root, or a path there that does not exist yet.
// The normalized path is returned; the canonical one serves only for the check.
Result<std::filesystem::path> validate_project_directory_path(const std::filesystem::path& project_root,
                                                              const std::filesystem::path& path,
                                                              std::string_view label) {
  // Dots go before the prefix test, since `/p/../x` would otherwise count as below `/p`.
  std::filesystem::path normalized = paths::resolve_dots(path.native());
  if (!strictly_below(normalized, project_root)) return outside_root(label, normalized);
  TRY(validate_project_path_components(project_root, normalized, label));
  struct stat st {};
  // With nothing there to resolve, the component walk above is the whole check.
  if (::stat(normalized.c_str(), &st) != 0) return normalized;
  const auto resolved = TRY(canonical_path(normalized));
  if (!strictly_below(resolved, project_root)) return outside_root(label, resolved);
  // Looks at the path itself, so a link to a directory fails the test below.
  if (::lstat(normalized.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISDIR(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("`{}` is not a regular non-symlink directory: {}", label, shown(normalized)));
  }
  return normalized;
}

// An absent key gives an empty optional, while a key without a value gives an empty string, which
// resolve_project_profile_path refuses. Only the matching entry is decoded, so a bad escape under
// another key does no harm.
Result<std::optional<std::string>> read_unique_idea_property(std::string_view text, std::string_view key,
                                                             const std::filesystem::path& properties_path) {
  std::optional<std::string_view> found;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    // For a last line without a line feed this is one past the end, which finishes the loop.
    start = end + 1;
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_start(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::string_view rest;
    const auto part = key_part(line, rest);
    // The key is compared as written, with its escapes undecoded. A line without any separator is
    // skipped here as well.
    if (!part || text::trim(*part) != key) continue;
    rest = text::trim_start(rest);
    // White space alone can separate key and value, and at most one "=" or ":" is removed after
    // it: ` = conf` becomes `conf`, and `==v` becomes `=v`.
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest = text::trim_start(rest.substr(1));
    // A second entry is an error even if both values are equal, so neither silently wins.
    if (found) {
      return VelmoraError::message(
          fmt::format("Studio idea.properties file `{}` contains multiple `{}` entries", shown(properties_path), key));
    }
    found = rest;
  }
  if (!found) return std::optional<std::string>{};
  return std::optional{TRY(decode_value(*found, key, properties_path))};
}

// Expands the one variable a value may start with, or takes it as an absolute or project-relative
// path. Whatever the form, the result goes through the same confinement check at the end.
Result<std::filesystem::path> resolve_project_profile_path(const std::filesystem::path& project_root,
                                                           const std::optional<std::filesystem::path>& config_directory,
                                                           std::string_view value, std::string_view key,
                                                           const std::filesystem::path& properties_path) {
  const auto trimmed = text::trim(value);
  if (trimmed.empty() || trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return properties_error("has an empty or malformed", properties_path, key, " value");
  }
  std::filesystem::path resolved;
  if (trimmed == "${PROJECT_DIR}" || trimmed == "$PROJECT_DIR$") {
    resolved = project_root;
  } else if (trimmed.starts_with("$PROJECT_DIR$/")) {
    // The number skips the 14 bytes of the prefix. If another slash follows, the remainder is
    // absolute and replaces the root in this join, which is why the final validation must stay.
    resolved = project_root / std::string(trimmed.substr(14));
  } else if (trimmed.starts_with("${PROJECT_DIR}/")) {
    resolved = project_root / std::string(trimmed.substr(15));
  } else if (trimmed.starts_with("${idea.config.path}")) {
    // Happens while idea.config.path itself is being resolved, since it can't be defined by its
    // own value.
    if (!config_directory) {
      return VelmoraError::message(
          fmt::format("Studio idea.properties file `{}` cannot expand `{{idea.config.path}}` in `{}`",
                      shown(properties_path), key));
    }
    // Leading slashes have to go, or the join would drop the configuration directory: `/plugins`
    // after the 19-byte variable becomes `plugins`.
    auto rest = trimmed.substr(19);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    resolved = *config_directory / std::string(rest);
  } else if (trimmed.find('$') != std::string_view::npos) {
    // Reached by a `$` anywhere in a value with none of the beginnings above, so `$HOME/x` and
    // `plugins/$x` fail instead of naming a literal directory.
    return properties_error("has an unsupported variable in", properties_path, key);
  } else if (trimmed.starts_with('/')) {
    resolved = std::string(trimmed);
  } else {
    resolved = project_root / std::string(trimmed);
  }
  return validate_project_directory_path(project_root, resolved, key);
}

Result<ActivePluginProfile> resolve_active_plugin_profile(const std::filesystem::path& project_root,
                                                          const std::filesystem::path& default_config) {
  const auto properties = project_root / ".idea" / "settings" / "idea.properties";
  struct stat st {};
  if (::lstat(properties.c_str(), &st) != 0) {
    // Without a properties file the defaults are returned as given. They are not checked against
    // the project root and no confinement root is set.
    if (errno == ENOENT) return ActivePluginProfile{default_config, default_config / "plugins", std::nullopt};
    return VelmoraError::message(
        fmt::format("could not inspect Studio idea.properties at {}: {}", shown(properties), IoError::last().text()));
  }
  if (!S_ISREG(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("Studio idea.properties is not a regular non-symlink file: {}", shown(properties)));
  }
  // The lstat above judged only the file itself; this covers `.idea` and `settings`, either of
  // which could be a link.
  TRY(validate_project_path_components(project_root, properties, kPropertiesLabel));
  const auto resolved = TRY(canonical_path(properties));
  if (!strictly_below(resolved, project_root)) {
    return VelmoraError::message(
        fmt::format("{} resolves outside the selected project root: {}", kPropertiesLabel, shown(resolved)));
  }
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("{} is not a regular non-symlink file: {}", kPropertiesLabel, shown(resolved)));
  }
  const auto bytes = TRY(read_bounded_file(properties, kMaxIdeaPropertiesBytes, kPropertiesLabel));
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError::message(fmt::format("Studio idea.properties is not valid UTF-8: {}", shown(properties)));
  }
  // Both values are read before either is resolved, so a duplicate or badly escaped plug-ins entry
  // fails before any directory is checked.
  const auto config_value = TRY(read_unique_idea_property(bytes, "idea.config.path", properties));
  const auto plugins_value = TRY(read_unique_idea_property(bytes, "idea.plugins.path", properties));

  ActivePluginProfile profile;
  if (!config_value) {
    profile.config_directory = default_config;
    if (plugins_value) {
      // The value may refer to the default configuration directory, but the expanded path must
      // still lie below the project root.
      profile.plugins_directory = TRY(
          resolve_project_profile_path(project_root, default_config, *plugins_value, "idea.plugins.path", properties));
    } else {
      profile.plugins_directory = default_config / "plugins";
    }
    return profile;
  }
  // Passes no configuration directory, which makes a reference to idea.config.path inside its own
  // value an error.
  profile.config_directory =
      TRY(resolve_project_profile_path(project_root, std::nullopt, *config_value, "idea.config.path", properties));
  // Set only when the configuration directory comes from the project's own file.
  profile.confinement_root = project_root;
  if (plugins_value) {
    // Needs the configuration directory resolved above, because the plug-ins value may be written
    // relative to it.
    profile.plugins_directory = TRY(resolve_project_profile_path(project_root, profile.config_directory, *plugins_value,
                                                                 "idea.plugins.path", properties));
  } else {
    // The derived path is checked too: its parent has passed, but `plugins` itself could be a link
    // or a plain file.
    profile.plugins_directory = TRY(validate_project_directory_path(project_root, profile.config_directory / "plugins",
                                                                    "derived IDEA plugin directory"));
  }
  return profile;
}

}  // namespace velmora::ide_plugins
