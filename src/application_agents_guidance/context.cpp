/*
 * Resolves a project root, an Application name and an IDE path into the context from which the
 * guidance blocks are written. The main function finds the run configuration, checks the project
 * files involved, collects ports and the Java runtime, validates the values meant for Markdown and
 * only then renders the blocks. A refusal at one step ends the resolution, so a caller gets a
 * complete context or an error. Details of the Java runtime are softer: a version that can't be
 * read is simply left out. The text parsers work on plain strings and touch no files.
 */
#include "application_agents_guidance/context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "application_agents_guidance/file_safety.hpp"
#include "error/io_error.hpp"
#include "ide_runtime/project_jdk.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "project/port_pair.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;
using ide_runtime::IntellijJavaRuntimeSource;

// Bounds what is read from a JDK's release file: 64 * 1024 is 65536 bytes.
constexpr std::size_t kMaxReleaseBytes = 64 * 1024;

// Fixed ASCII sets, independent of the locale; unlike std::isspace, a vertical tab doesn't count.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Whitespace, quotes and `=` are not key characters, so each of them ends a property name.
bool is_key_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
}

// Gives 0 when `at` is at or past the end, so callers may probe the position after the last
// character.
std::size_t digit_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - at;
}

VelmoraError context_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

// False has two meanings: if `failure` holds an error the path could not be resolved, otherwise it
// lies outside the root. Callers must test `failure` first. The root has to be canonical already,
// since it is compared as text with a resolved path.
bool canonical_inside(const fs::path& root, const fs::path& path, Result<void>& failure) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) {
    failure = std::unexpected(VelmoraError(IoError::from_errno(error.value())));
    return false;
  }
  return paths::strip_prefix(resolved.native(), root.native()).has_value();
}

// The file must exist: unlike the JDK metadata, an absent one is refused.
Status check_application_xml(const fs::path& root, const fs::path& xml) {
  struct stat metadata {};
  if (::lstat(xml.c_str(), &metadata) != 0) {
    return context_refusal(fmt::format("Application guidance selected Application XML `{}` is invalid: {}", paths::display(xml),
                               IoError::last().text()));
  }
  // lstat does not follow a link, so a link to a regular file is refused here along with
  // directories and pipes.
  if (!S_ISREG(metadata.st_mode)) {
    return context_refusal(
        fmt::format("Application guidance selected Application XML `{}` must be a regular file", paths::display(xml)));
  }
  Result<void> failure;
  // The check above sees only the last path component. If `.idea` itself links to a directory
  // elsewhere, the file looks regular but its resolved path falls outside the root.
  if (!canonical_inside(root, xml, failure)) {
    if (!failure) return failure;
    return context_refusal(fmt::format("Application guidance selected Application XML `{}` must live inside the project root",
                               paths::display(xml)));
  }
  return ok();
}

// These files are optional, so an absent one is skipped, but one that exists must be a regular
// file inside the root. The first that isn't ends the check.
Status check_jdk_metadata(const fs::path& root) {
  constexpr std::string_view kLabel = "JDK metadata";
  const std::array<fs::path, 3> files = {root / ".idea" / "misc.xml",
                                         root / ".idea" / "settings" / "config" / "options" / "jdk.table.xml",
                                         root / ".idea" / "options" / "jdk.table.xml"};
  for (const fs::path& file : files) {
    struct stat metadata {};
    // stat follows links and lstat does not. Only when both fail is the file skipped; a link to
    // nothing fails stat but passes lstat, and is then refused as not regular. stat runs first so
    // that the error reported below is lstat's.
    const bool followed = ::stat(file.c_str(), &metadata) == 0;
    if (::lstat(file.c_str(), &metadata) != 0) {
      if (!followed) continue;  // absent
      return context_refusal(fmt::format("Application guidance {} `{}` is invalid: {}", kLabel, paths::display(file),
                                 IoError::last().text()));
    }
    if (!S_ISREG(metadata.st_mode)) {
      return context_refusal(fmt::format("Application guidance {} `{}` must be a regular file", kLabel, paths::display(file)));
    }
    Result<void> failure;
    if (!canonical_inside(root, file, failure)) {
      if (!failure) return failure;
      return context_refusal(
          fmt::format("Application guidance {} `{}` must live inside the project root", kLabel, paths::display(file)));
    }
  }
  return ok();
}

// Every failure gives none, so a JDK without a readable release file costs the guidance its
// version but doesn't fail the command. Links are followed here, as a JDK home may lie outside the
// project.
std::optional<std::string> read_release_version(const fs::path& java_home) {
  const fs::path release = java_home / "release";
  // O_NONBLOCK keeps the open from hanging if `release` is a pipe.
  platform::UniqueFd file(::open(release.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat metadata {};
  // Checks the opened descriptor rather than the path, so the file checked is the file read.
  if (::fstat(file.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return std::nullopt;
  const auto bytes = platform::read_descriptor_bytes(file.get(), kMaxReleaseBytes);
  // Content over the limit is dropped rather than parsed in part.
  if (!bytes || bytes->size() > kMaxReleaseBytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return release_java_version(*bytes);
}

// The runtime name after the Markdown check (which fails the resolution) and the safety filter (which drops it).
Result<std::optional<std::string>> checked_requested_name(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>();
  // The name is checked before it is trimmed or filtered, so one that fails here is an error even
  // if the filter would have dropped it.
  TRY(validate_managed_markdown_value("Java runtime name", *name));
  return safe_runtime_requested_name(*name);
}

// None means that there is nothing to say about the runtime and is not a failure; errors come only
// from the check of the requested name.
Result<std::optional<ApplicationAgentsJavaRuntimeGuidance>> resolve_java_runtime(
    const fs::path& root, const project::IdeaRunConfiguration& configuration, std::string_view application_xml) {
  using Guidance = std::optional<ApplicationAgentsJavaRuntimeGuidance>;
  // A lambda so that the discovery runs only on the paths that need the project SDK.
  const auto project_sdk = [&]() -> std::optional<ide_runtime::ProjectJdk> {
    return ide_runtime::discover_project_runtime(root).project_jdk;
  };
  auto resolved = ide_runtime::resolve_intellij_java_runtime(root, &configuration);
  if (!resolved) {
    // The configuration asks for its own JRE, so naming the project SDK instead would be
    // misleading.
    if (configuration.alternative_jre_path_enabled) return Guidance();
    const auto sdk = project_sdk();
    // No runtime was resolved, but the project SDK may still be known from a JDK table. Then its
    // name and source file are reported without a version, as there is no resolved home to read
    // one from.
    if (!sdk || !sdk->table_source) return Guidance();
    ApplicationAgentsJavaRuntimeGuidance guidance;
    guidance.source = std::string(ide_runtime::text_name(IntellijJavaRuntimeSource::project_sdk_jdk_table));
    guidance.requested_name = TRY(checked_requested_name(sdk->name));
    guidance.source_file = java_runtime_source_file(root, application_xml, IntellijJavaRuntimeSource::project_sdk_jdk_table);
    return Guidance(std::move(guidance));
  }
  const ide_runtime::IntellijJavaRuntime& runtime = *resolved;
  // A home with source `none` still goes on, because its version can be read.
  if (runtime.source == IntellijJavaRuntimeSource::none && !runtime.java_home) return Guidance();
  ApplicationAgentsJavaRuntimeGuidance guidance;
  guidance.source = std::string(ide_runtime::text_name(runtime.source));
  if (runtime.java_home) guidance.version = read_release_version(*runtime.java_home);
  if (guidance.version) guidance.feature_version = java_feature_version(*guidance.version);
  std::optional<std::string> name = runtime.requested_name;
  // The SDK name stands in only for these two sources, the same two that java_runtime_source_file
  // maps to misc.xml. For others it could name a JDK that isn't the one in use.
  if (!name && (runtime.source == IntellijJavaRuntimeSource::project_sdk_jdk_table ||
                runtime.source == IntellijJavaRuntimeSource::discovered_runtime_candidate)) {
    if (const auto sdk = project_sdk()) name = sdk->name;
  }
  guidance.requested_name = TRY(checked_requested_name(name));
  guidance.source_file = java_runtime_source_file(root, application_xml, runtime.source);
  return Guidance(std::move(guidance));
}

}  // namespace

// Keeps paths from being reported as names: ` corretto-17 ` becomes `corretto-17`, while
// `/opt/jdk-17` gives none because of its slashes.
std::optional<std::string> safe_runtime_requested_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || trimmed.find_first_of("/\\:") != std::string_view::npos ||
      trimmed.find("$PROJECT_DIR$") != std::string_view::npos || trimmed.find("$USER_HOME$") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// Names the project file that a reader would open to see the choice: the run configuration for an
// alternative JRE, misc.xml for the SDK sources. The remaining sources point to no project file.
std::optional<std::string> java_runtime_source_file(const fs::path& canonical_root, std::string_view application_xml,
                                                    IntellijJavaRuntimeSource source) {
  switch (source) {
    case IntellijJavaRuntimeSource::application_alternative_jre_path:
    case IntellijJavaRuntimeSource::application_alternative_jre_jdk_table:
      return std::string(application_xml);
    case IntellijJavaRuntimeSource::project_sdk_jdk_table:
    case IntellijJavaRuntimeSource::discovered_runtime_candidate: {
      auto relative = relative_project_path(canonical_root, canonical_root / ".idea" / "misc.xml");
      if (!relative) return std::nullopt;
      return std::move(*relative);
    }
    case IntellijJavaRuntimeSource::none:
    case IntellijJavaRuntimeSource::project_profile_env:
    case IntellijJavaRuntimeSource::portable_auto_installed:
      break;
  }
  return std::nullopt;
}

// Scans by hand for `-D<key>=<digits>`, allowing spaces around `=` and quotes around the digits.
// `-Dserver.port=8080 -Dadmin.port="9090"` gives server.port 8080 and admin.port 9090. A setting
// that doesn't fit is passed over without an error.
GuidancePorts scan_port_properties(std::string_view vm) {
  GuidancePorts ports;
  std::size_t last_end = 0;
  for (std::size_t i = 0; i + 1 < vm.size(); ++i) {
    // An option must start the text or follow whitespace, so `x-Dport=1` is not taken for one.
    const bool boundary = i == 0 || (i - 1 >= last_end && is_space(vm[i - 1]));
    if (!boundary || vm[i] != '-' || (vm[i + 1] != 'D' && vm[i + 1] != 'd')) continue;
    std::size_t at = i + 2;
    const std::size_t key_start = at;
    while (at < vm.size() && is_key_char(vm[at])) ++at;
    const std::string_view key = vm.substr(key_start, at - key_start);
    // The word may stand anywhere in the key and in any case, but the key is stored as spelled. A
    // `continue` before `i` is moved resumes one character on, so an option following a malformed
    // one is still found.
    if (text::ascii_lower(key).find("port") == std::string::npos) continue;
    while (at < vm.size() && is_space(vm[at])) ++at;
    if (at >= vm.size() || vm[at] != '=') continue;
    ++at;
    while (at < vm.size() && is_space(vm[at])) ++at;
    if (at >= vm.size()) continue;
    std::string_view digits;
    std::size_t end = 0;
    if (vm[at] == '"' || vm[at] == '\'') {
      const std::size_t run = digit_run(vm, at + 1);
      // A quoted value must be one to five digits closed at once by the same quote; `"8080x"` is
      // skipped.
      if (run == 0 || run > 5 || at + 1 + run >= vm.size() || vm[at + 1 + run] != vm[at]) continue;
      digits = vm.substr(at + 1, run);
      // One past the closing quote: with the quote at 14 and four digits, the closing quote is at
      // 19 and `end` is 20.
      end = at + 2 + run;
    } else {
      const std::size_t run = std::min<std::size_t>(digit_run(vm, at), 5);
      if (run == 0) continue;
      digits = vm.substr(at, run);
      end = at + run;
    }
    last_end = end;
    // The loop's increment then lands on `end`.
    i = end - 1;
    unsigned value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    // At most five digits were read, so the sum can't overflow. An out-of-range value isn't stored
    // and doesn't claim its name: `-Dport=0 -Dport=8080` gives 8080.
    if (value == 0 || value > 65535) continue;
    ports.emplace(std::string(key), static_cast<std::uint16_t>(value));  // the first setting of a name wins
  }
  return ports;
}

// Returns the first acceptable value: `JAVA_VERSION="17.0.9"` gives 17.0.9. A line whose value is
// refused doesn't end the search.
std::optional<std::string> release_java_version(std::string_view release_text) {
  std::size_t start = 0;
  // A last line without a newline sets `start` to size + 1, which ends the loop; empty text is
  // handled as one empty line.
  while (start <= release_text.size()) {
    std::size_t end = release_text.find('\n', start);
    if (end == std::string_view::npos) end = release_text.size();
    std::string_view line = release_text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    start = end + 1;
    if (!line.starts_with("JAVA_VERSION=")) continue;
    // 13 is the length of `JAVA_VERSION=`.
    std::string_view value = text::trim(line.substr(13));
    while (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    while (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    value = text::trim(value);
    // At most 64 characters from a narrow set, beginning with a digit, so the version can't bring
    // markup or line breaks into the guidance.
    bool valid = !value.empty() && value.size() <= 64 && is_digit(value.front());
    for (const char c : value) {
      if (!(is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' || c == '.' ||
            c == '_')) {
        valid = false;
      }
    }
    if (valid) return std::string(value);
  }
  return std::nullopt;
}

// Skips the old `1.` prefix: `1.8.0_392` gives 8 and `17.0.9` gives 17. A bare `1` has no such
// prefix and stays 1; `1.` leaves no digits and gives none.
std::optional<std::string> java_feature_version(std::string_view version) {
  std::string_view rest = version.starts_with("1.") ? version.substr(2) : version;
  const std::size_t run = digit_run(rest, 0);
  if (run == 0) return std::nullopt;
  return std::string(rest.substr(0, run));
}

// The root must be canonical, since the containment checks compare against it. Nothing is written;
// AGENTS.md only has its path checked.
Result<ResolvedGuidanceContext> resolve_guidance_context_from_validated_root(const fs::path& canonical_root,
                                                                             std::string_view application_name,
                                                                             const fs::path& ide_app_path,
                                                                             bool build_accelerator_default_enabled) {
  const std::string_view name = text::trim(application_name);
  if (name.empty()) return context_refusal("Application guidance requires a selected Application");
  const project::ZedorizidProject project(canonical_root);
  const project::IdeaRunConfiguration configuration =
      TRY(project.find_run_configuration_by_type_and_name("Application", name));
  // Both checks come before the runtime lookup and the rendering, so a refused file ends the
  // command first.
  TRY(check_application_xml(canonical_root, configuration.source_path));
  TRY(check_jdk_metadata(canonical_root));

  ResolvedGuidanceContext context;
  context.project_root = canonical_root;
  context.application_name = configuration.name;
  context.application_xml = TRY(relative_project_path(canonical_root, configuration.source_path));
  if (configuration.vm_parameters) {
    if (const auto port = project::resolve_zedorizid_port_property(project, *configuration.vm_parameters)) {
      // Goes in first because `emplace` keeps an existing entry: a `gw.port` found by the scan
      // below can't replace the value resolved through the project.
      context.ports.emplace("gw.port", *port);
    }
    for (auto& [key, value] : scan_port_properties(*configuration.vm_parameters)) context.ports.emplace(key, value);
  }
  context.java_runtime = TRY(resolve_java_runtime(canonical_root, configuration, context.application_xml));
  // Must come before the blocks are built, as these values are placed in their Markdown.
  TRY(validate_managed_markdown_dynamic_values(context.application_name, context.application_xml, context.ports,
                                               context.java_runtime));

  const fs::path executable = TRY(resolve_current_velmora_executable());
  const fs::path ide = TRY(validate_guidance_ide_app_path(ide_app_path));
  // The order must match the catalog, because `block()` picks an entry by the item's index.
  // Swapping two would write one item's text under another's name, and a new catalog item needs
  // its block at the same position.
  context.blocks = {
      build_managed_block(context.application_name, context.application_xml, context.ports, context.java_runtime),
      build_incremental_build_managed_block(),
      TRY(build_build_accelerator_managed_block(executable, canonical_root, context.application_name, ide)),
      build_gosu_property_null_safety_managed_block(),
      build_boolean_comparisons_managed_block(),
      build_zedorizid_ust_reading_managed_block(),
  };
  context.agents_path = canonical_root / "AGENTS.md";
  TRY(validate_agents_md_path(canonical_root, context.agents_path));
  // Only carried along for the commands; the blocks above are rendered the same either way.
  context.build_accelerator_default_enabled = build_accelerator_default_enabled;
  return context;
}

}  // namespace velmora::application_agents_guidance
