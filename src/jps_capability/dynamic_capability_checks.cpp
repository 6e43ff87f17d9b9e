/*
 * Checks reported paths, options and JAR contents, returning either canonical values or the first
 * error. Path checks funnel into validate_external_jar: the callers decide which directory a JAR
 * must sit in, and that method then examines the file itself. The content checks read single
 * entries through jar_entry with a size limit, so no archive is unpacked. The Build-SDK check
 * relies on read_manifest_attribute and compares parent directories component by component, so it
 * expects paths spelled like the plugin library.
 */
#include "jps_capability/dynamic_capability_checks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "digest/sha256.hpp"
#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_capability/directory_inventory.hpp"
#include "jps_capability/jar_entry.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace fs = std::filesystem;

namespace {

VelmoraError check_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// Only spaces and tabs go. Other control characters stay in the text, so the later
// control-character check can still refuse them.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An empty package passes here; the caller enforces the length and the prefix.
bool package_characters_ok(std::string_view package) {
  return std::all_of(package.begin(), package.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// and its views stay valid. Its order decides which mismatch is reported first.
const std::vector<TerminalAbiClass>& terminal_abi_classes() {
  // The fake IDE's BuildMain classes until vendor values exist (tests/fixtures/fake_ide).
  static const std::vector<TerminalAbiClass> classes = {
      {"org/jetbrains/jps/cmdline/BuildMain.class", "a8aab2e158f37d5b37f62565ea5edc984b3e4097f016fe64845212bed63cc341"},
      {"org/jetbrains/jps/cmdline/BuildMain$MyMessageHandler.class",
       "a06aab388199eca4a2bb8a936425bc7537e3757f3a8a8d8947ecf61d888ab19c"},
      {"org/jetbrains/jps/cmdline/BuildMain$MyMessageHandler$1.class",
       "a1ee54becb98ce61fe4a8cbcdecc47095f71d5a6b3c612a20f9c26eaf83bd20b"},
  };
  return classes;
}

// Accepts a JAR at any depth below the root; callers that need a direct child compare the parent
// directory themselves. The cheap tests on the spelling come first, then the file's status, then
// the canonical path.
Result<fs::path> validate_external_jar(const fs::path& path, const fs::path& trusted_root, std::string_view label) {
  const std::string shown = paths::display(path);
  if (path.extension().native() != ".jar" || !path.is_absolute()) {
    return check_failure(fmt::format("{} `{}` is not an absolute JAR", label, shown));
  }
  struct stat status {};
  // Unlike stat, lstat doesn't follow a link in the last component, so a symbolic link to a JAR is
  // refused as not a regular file.
  if (::lstat(path.c_str(), &status) != 0) {
    return check_failure(fmt::format("cannot inspect {} `{}`: {}", label, shown, IoError::from_errno(errno).text()));
  }
  // The size is tested for being below 1 while still signed, so the cast to unsigned can't turn a
  // negative value into a huge one. Empty files are refused, and a file of exactly the maximum
  // size is accepted.
  if (!S_ISREG(status.st_mode) || status.st_size < 1 ||
      static_cast<std::uint64_t>(status.st_size) > EXTERNAL_JAR_MAX_BYTES) {
    return check_failure(fmt::format("{} `{}` is not a bounded regular JAR", label, shown));
  }
  const fs::path canonical = TRY(canonical_file(path, label));
  const fs::path normalized = TRY(normalize_absolute_path(path));
  // The canonical path must equal the one obtained by normalizing alone, so a linked directory
  // higher up is refused even when it leads back under the root. The last test rules out the root
  // itself, which the test before it lets through.
  if (!same_path_components(canonical, normalized) || !path_root_index::lies_under_or_equals(canonical, trusted_root) ||
      same_path_components(canonical, trusted_root)) {
    return check_failure(fmt::format("{} `{}` escapes or aliases its trusted root", label, shown));
  }
  return canonical;
}

Result<std::vector<fs::path>> collect_library_jars(const fs::path& library, std::string_view visit_label,
                                                   std::string_view jar_label, std::string_view count_message) {
  std::vector<fs::path> jars;
  // Entries without the exact extension ".jar" are skipped without error, but a ".jar" entry that
  // fails validation fails the whole collection. The count is tested before adding, so 2,048 JARs
  // are kept and the next one fails.
  TRY(directory_inventory::visit_bounded(library, visit_label, directory_inventory::MAX_ENTRIES, false,
                                         [&](fs::path entry) -> Status {
                                           if (entry.extension().native() != ".jar") return ok();
                                           fs::path jar = TRY(validate_external_jar(entry, library, jar_label));
                                           if (jars.size() == 2'048) return check_failure(std::string(count_message));
                                           jars.push_back(std::move(jar));
                                           return ok();
                                         }));
  // Sorting makes the result independent of the order in which the directory lists its entries.
  std::sort(jars.begin(), jars.end(), path_root_index::component_less);
  return jars;
}

// Accepts "a/b", "a/b/" and "a/./b"; refuses "/a", "./a", "a/../b" and the empty path. The test is
// purely lexical and doesn't touch the file system.
Status require_relative_path(const fs::path& path, std::string_view label) {
  if (path.native().size() > 2'048) return check_failure(fmt::format("{} exceeds its relative path byte bound", label));
  bool any = false;
  bool first = true;
  bool safe = !path.is_absolute() && !path.has_root_name() && !path.has_root_directory();
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // a trailing separator
    // As ordinary path parsing does, an interior "." is no component; a leading one is.
    if (name == "." && !first) continue;
    // Cleared only after the skips above, so a leading "." still reaches the next test and is
    // refused. An empty path never gets this far and fails because no component was met.
    first = false;
    if (name == "." || name == "..") safe = false;
    any = true;
  }
  if (!safe || !any)
    return check_failure(fmt::format("{} `{}` is not a safe relative path", label, paths::display(path)));
  return ok();
}

// The root is chosen from the reported spelling before the file is examined, so an entry outside
// the given roots fails without any file system access. An entry in a subdirectory of a root fails
// too, because its parent must equal the root.
Result<std::vector<fs::path>> validate_probe_paths(const std::vector<std::string>& entries,
                                                   const std::vector<fs::path>& roots, std::string_view label) {
  if (entries.empty() || entries.size() > 256)
    return check_failure(fmt::format("{} classpath count is invalid", label));
  std::vector<fs::path> accepted;
  for (const std::string& entry : entries) {
    const fs::path path(entry);
    const fs::path parent = path.parent_path();
    const auto root = std::find_if(roots.begin(), roots.end(), [&](const fs::path& candidate) {
      return path.has_parent_path() && same_path_components(candidate, parent);
    });
    if (root == roots.end()) {
      return check_failure(fmt::format("{} classpath entry `{}` escapes its trusted roots", label, entry));
    }
    fs::path canonical = TRY(validate_external_jar(path, *root, label));
    // Duplicates are sought among canonical paths, so two spellings of one JAR count as the same
    // entry. The linear search stays cheap with at most 256 entries.
    if (std::any_of(accepted.begin(), accepted.end(),
                    [&](const fs::path& seen) { return same_path_components(seen, canonical); })) {
      return check_failure(fmt::format("{} classpath contains a duplicate entry", label));
    }
    accepted.push_back(std::move(canonical));
  }
  return accepted;
}

// A missing report and a path outside the library are separate errors. Only a direct child of the
// plugin library goes on to the file checks.
Result<fs::path> validate_single_probe_path(const std::optional<std::string>& reported, const fs::path& plugin_library,
                                            std::string_view label) {
  if (!reported) return check_failure(fmt::format("{} was not reported", label));
  const fs::path path(*reported);
  if (!path.has_parent_path() || !same_path_components(path.parent_path(), plugin_library)) {
    return check_failure(fmt::format("{} escapes its exact plugin library", label));
  }
  return validate_external_jar(path, plugin_library, label);
}

// Only JARs directly inside the plugin library are read. One without the attribute is passed over,
// but any that declares another value fails the check, even if it isn't the provider JAR.
Status validate_provider_build_sdk(const std::vector<fs::path>& classpath, const fs::path& plugin_library,
                                   const fs::path& provider_jar, std::string_view expected) {
  bool provider_met = false;
  for (const fs::path& entry : classpath) {
    if (!same_path_components(entry.parent_path(), plugin_library)) continue;
    const auto value = TRY(read_manifest_attribute(entry, "Build-SDK"));
    if (!value) continue;
    if (*value != expected) {
      return check_failure(fmt::format("Zedorizid provider JAR `{}` targets Build-SDK `{}`, expected `{}`",
                                       paths::display(entry), *value, expected));
    }
    // Matching JARs beside the provider don't suffice: the provider JAR must itself be on the
    // classpath and declare the expected value. Otherwise the flag stays false and the check fails
    // after the loop.
    if (same_path_components(entry, provider_jar)) provider_met = true;
  }
  if (!provider_met) {
    return check_failure(
        fmt::format("Zedorizid provider JAR `{}` has no exact Build-SDK `{}`", paths::display(provider_jar), expected));
  }
  return ok();
}

// Arguments come as flag and value pairs, at most 64 of them. For
// "jdk.compiler/com.sun.tools.javac.code=ALL-UNNAMED" the module is "jdk.compiler", the package is
// the 24 characters after the slash, and the target is "ALL-UNNAMED".
Status validate_reflection_opens(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.size() > 128 || arguments.size() % 2 != 0) {
    return check_failure("dynamic JPS reflection-open argument count is invalid");
  }
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (arguments[i] != "--add-opens") return check_failure("dynamic JPS reflection-open flag drifted");
    const std::string_view value = arguments[i + 1];
    // Both splits take the first separator. A second "=" lands in the target and breaks its exact
    // match; a second "/" lands in the package, where that character isn't allowed.
    const std::size_t equals = value.find('=');
    if (equals == std::string_view::npos) return check_failure("dynamic JPS reflection-open target is malformed");
    const std::string_view source = value.substr(0, equals);
    const std::size_t slash = source.find('/');
    if (slash == std::string_view::npos) return check_failure("dynamic JPS reflection-open package is malformed");
    const std::string_view module = source.substr(0, slash);
    const std::string_view package = source.substr(slash + 1);
    const std::string_view target = value.substr(equals + 1);
    if (module != "jdk.compiler" || target != "ALL-UNNAMED" || package.size() < 20 || package.size() > 256 ||
        !package.starts_with("com.sun.tools.javac.") || !package_characters_ok(package) ||
        std::find(seen.begin(), seen.end(), value) != seen.end()) {
      return check_failure("dynamic JPS reflection-open target is outside the compiler capability");
    }
    // Stores a view into the arguments, which outlive this list. The whole value is remembered, so
    // a repeated open is refused.
    seen.push_back(value);
  }
  return ok();
}

// Reads at most 4 MiB per class and compares the digest as text with the table. A missing class
// and a changed one give different errors, and the first of either ends the check.
Status validate_terminal_abi(const fs::path& jps_builders_jar) {
  for (const TerminalAbiClass& abi : terminal_abi_classes()) {
    const auto bytes = TRY(jar_entry::read(jps_builders_jar, abi.entry, 4 * 1024 * 1024));
    if (!bytes) return check_failure(fmt::format("jps-builders.jar is missing terminal ABI class `{}`", abi.entry));
    if (digest::sha256_hex(*bytes) != abi.sha256) {
      return check_failure(fmt::format("terminal JPS ABI class `{}` drifted", abi.entry));
    }
  }
  return ok();
}

// Has three outcomes: a value, nothing when the manifest or the attribute is absent, or an error
// when the manifest is malformed. Callers must keep absence apart from failure, as
// validate_provider_build_sdk does by skipping JARs without a value.
Result<std::optional<std::string>> read_manifest_attribute(const fs::path& jar, std::string_view name) {
  const auto manifest = TRY(jar_entry::read(jar, "META-INF/MANIFEST.MF", 262'144));
  if (!manifest) return std::optional<std::string>();
  const std::string shown = paths::display(jar);
  if (!text::is_valid_utf8(*manifest)) return check_failure(fmt::format("JAR manifest `{}` is not UTF-8", shown));
  std::string unix_lines;
  unix_lines.reserve(manifest->size());
  for (std::size_t i = 0; i < manifest->size(); ++i) {
    // Drops a carriage return only directly before a line feed; a lone one stays in the text and
    // doesn't end a line.
    if ((*manifest)[i] == '\r' && i + 1 < manifest->size() && (*manifest)[i + 1] == '\n') continue;
    unix_lines.push_back((*manifest)[i]);
  }
  std::vector<std::string> logical;
  std::string_view rest = unix_lines;
  while (true) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    // A leading space marks a continuation, and exactly that one space is removed. "Build-SDK:
    // AB-1" followed by " 23" becomes "Build-SDK: AB-123". Lines must be joined before searching,
    // or a wrapped value would be cut short.
    if (line.starts_with(' ')) {
      if (logical.empty()) return check_failure(fmt::format("JAR manifest `{}` starts with a continuation", shown));
      logical.back().append(line.substr(1));
    } else {
      logical.emplace_back(line);
    }
    // Leaves only after the last piece is stored, so text without a final line feed keeps its last
    // line. A final line feed adds an empty line, which can't match the prefix below.
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  // The colon keeps a longer name that merely begins with this one from matching. The comparison
  // is case-sensitive.
  const std::string prefix = std::string(name) + ":";
  std::vector<std::string_view> values;
  for (const std::string& line : logical) {
    if (std::string_view(line).starts_with(prefix))
      values.push_back(trim_ascii(std::string_view(line).substr(prefix.size())));
  }
  if (values.empty()) return std::optional<std::string>();
  // An attribute found twice is refused rather than resolved in favour of one value. A present but
  // blank attribute is an error too, not an absence.
  if (values.size() != 1 || values[0].empty() || values[0].size() > 256 || text::has_control_or_invalid(values[0])) {
    return check_failure(fmt::format("JAR manifest `{}` has an invalid `{}` attribute", shown, name));
  }
  return std::optional<std::string>(std::string(values[0]));
}

}  // namespace velmora::headless_jps::dynamic_capability
