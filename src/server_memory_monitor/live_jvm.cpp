/*
 * Extracts facts from a server's command line and checks that a pid really runs the selected JDK.
 * Command-line helpers parse heap bounds, launch id and environment from text alone, while the
 * executable check reads the process link between two instance checks and then compares canonical
 * paths. The regime string identifies a JDK by its location and the content of its `release` file,
 * for use in profile keys.
 */
#include "server_memory_monitor/live_jvm.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "app_owned_log/per_launch_path.hpp"
#include "digest/sha256_hasher.hpp"
#include "platform/read_file.hpp"
#include "process_scan/instance_id.hpp"
#include "project/vm_parameters.hpp"
#include "project/zedorizid_environment.hpp"
#include "server_memory_tuning/heap_size.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_monitor {

namespace {

// Hashed first in every regime, so changing this text changes every regime string and detaches
// profiles keyed with the old ones.
constexpr std::string_view kRegimeTag = "velmora/server-memory-runtime/v1";

std::string shown(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

std::string error_text(const std::error_code& error) { return IoError::from_errno(error.value()).text(); }

// An instance that cannot be read counts as not current, as does a pid too large for the signed
// type the lookup takes.
bool current_instance_is(std::uint32_t pid, std::string_view expected) {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const auto current = process_scan::current_process_instance_id(static_cast<std::int32_t>(pid));
  return current && *current == expected;
}

}  // namespace

Result<std::string> runtime_regime(const std::filesystem::path& java_home) {
  std::error_code error;
  const std::filesystem::path home = std::filesystem::canonical(java_home, error);
  if (error) {
    return VelmoraError::message(
        fmt::format("failed to canonicalize Application JDK `{}`: {}", shown(java_home), error_text(error)));
  }
  const std::string text = shown(home);
  digest::Sha256Hasher hasher;
  hasher.update(kRegimeTag);
  // The explicit length matters: a view built from the bare literal would be empty. The zero byte
  // cannot occur in a path, so it keeps path and file content apart; without it, `/opt/jdk`
  // followed by content `17` would hash like `/opt/jdk17` followed by nothing.
  hasher.update(std::string_view("\0", 1));
  hasher.update(text);
  hasher.update(std::string_view("\0", 1));
  // A JDK without a `release` file is told apart by its path alone.
  if (auto release = platform::read_file_bytes(home / "release")) {
    hasher.update(*release);
  } else if (const auto* io = release.error().as<VelmoraError::Io>(); !io || !io->error.is(ENOENT)) {
    // Only a missing file may be skipped. Hashing without a `release` file that exists but could
    // not be read would give the same JDK a second regime.
    return std::unexpected(std::move(release.error()));
  }
  // Each digest byte is written as two hex digits, leading zero included, which keeps the hash
  // part at a fixed 64 characters.
  return fmt::format("jdk:{}:{:02x}", text, fmt::join(hasher.finish(), ""));
}

std::optional<std::string> exact_launch_id(std::string_view command_line) {
  auto id = project::extract_vm_property(command_line, "velmora.launch.id");
  if (!id || !app_owned_log::is_valid_app_owned_launch_id(*id)) return std::nullopt;
  return id;
}

Result<std::uint64_t> parse_runtime_heap_value(std::string_view value, std::string_view option) {
  if (value.empty()) return VelmoraError::message(fmt::format("server-memory target has a missing {} value", option));
  const char last = value.back();
  // A trailing letter means a unit, so `512m` goes to the heap-size parser, while `536870912`
  // falls through and is taken as plain bytes.
  if ((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z')) {
    return server_memory_tuning::parse_gradle_heap_size_bytes(value);
  }
  const auto bytes = text::parse_decimal<std::uint64_t>(value, text::PlusSign::accepted);
  // Zero is refused like malformed text, so a plain byte count that parses is at least 1.
  if (!bytes || *bytes == 0) {
    return VelmoraError::message(fmt::format("server-memory target has an invalid {} value `{}`", option, value));
  }
  return *bytes;
}

// Options are applied in order and each one overwrites its bound, so `-Xmx1g -XX:MaxHeapSize=2g`
// ends with the second value. Every matching option is still parsed, so a malformed earlier one
// fails the call even when a later one would replace it. Bounds with no option stay empty.
Result<RuntimeHeapBounds> runtime_heap_bounds(std::string_view command_line) {
  RuntimeHeapBounds bounds;
  for (std::string_view token : text::split_white_space(command_line)) {
    while (!token.empty() && (token.front() == '"' || token.front() == '\'')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == '"' || token.back() == '\'')) token.remove_suffix(1);
    // Four characters is the length of the shortest prefix. A bare `-Xmx` therefore passes and
    // fails as a missing value instead of being ignored.
    if (token.size() < 4) continue;
    if (token.starts_with("-Xms")) {
      bounds.initial_heap_bytes = TRY(parse_runtime_heap_value(token.substr(4), "-Xms"));
    } else if (token.starts_with("-Xmx")) {
      bounds.max_heap_bytes = TRY(parse_runtime_heap_value(token.substr(4), "-Xmx"));
    } else if (token.starts_with("-XX:InitialHeapSize=")) {
      // The offsets are the prefix lengths including the equals sign: 20 here and 16 for
      // `-XX:MaxHeapSize=`. They must change together with the prefixes.
      bounds.initial_heap_bytes = TRY(parse_runtime_heap_value(token.substr(20), "-XX:InitialHeapSize"));
    } else if (token.starts_with("-XX:MaxHeapSize=")) {
      bounds.max_heap_bytes = TRY(parse_runtime_heap_value(token.substr(16), "-XX:MaxHeapSize"));
    }
  }
  return bounds;
}

Result<std::filesystem::path> verified_live_java_home(std::uint32_t pid, std::string_view process_instance_id,
                                                      const std::filesystem::path& java_home) {
  if (!current_instance_is(pid, process_instance_id)) {
    return VelmoraError::message("server-memory target changed before live JVM runtime inspection");
  }
  // The executable of the process; a replaced file reads with " (deleted)" and then matches nothing.
  std::string executable(4096, '\0');
  const std::string link = fmt::format("/proc/{}/exe", pid);
  // readlink returns a length and writes no terminator, so the buffer is cut to that length. A
  // failure returns -1 and leaves the string empty, which is reported below.
  const ssize_t n = ::readlink(link.c_str(), executable.data(), executable.size());
  executable.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!executable.empty() && executable.back() == '\0') executable.pop_back();
  if (executable.empty()) return VelmoraError::message("server-memory monitor cannot prove the live JVM executable");
  // Checked again because the link is addressed by pid alone. If the process was replaced between
  // the first check and the read, the path may belong to its successor.
  if (!current_instance_is(pid, process_instance_id)) {
    return VelmoraError::message("server-memory target changed during live JVM runtime inspection");
  }
  return validate_live_java_executable(java_home, executable);
}

Result<std::filesystem::path> validate_live_java_executable(const std::filesystem::path& java_home,
                                                            const std::filesystem::path& live_executable) {
  std::error_code error;
  const std::filesystem::path home = std::filesystem::canonical(java_home, error);
  if (error) {
    return VelmoraError::message(
        fmt::format("failed to canonicalize selected Application JDK `{}`: {}", shown(java_home), error_text(error)));
  }
  // Both sides are resolved through symlinks before comparing, so a JDK whose `bin/java` is a link
  // still matches the file the process actually runs. A path that no longer exists fails here with
  // its IO error.
  const std::filesystem::path expected = std::filesystem::canonical(home / "bin" / "java", error);
  if (error) return IoError::from_errno(error.value());
  const std::filesystem::path live = std::filesystem::canonical(live_executable, error);
  if (error) return IoError::from_errno(error.value());
  if (live != expected) {
    return VelmoraError::message(
        fmt::format("live server JVM `{}` does not match selected Application JDK `{}`", shown(live), shown(home)));
  }
  return home;
}

Status validate_runtime_environment(std::string_view command_line, std::string_view expected) {
  const auto assignment = project::extract_raw_zedorizid_environment_assignment(command_line);
  // Trimming only decides whether a value is present. The comparison below uses the raw value, so
  // surrounding spaces count as a different environment.
  if (!assignment || text::trim(assignment->value).empty()) {
    return VelmoraError::message("server-memory target has no structured Zedorizid environment identity");
  }
  if (assignment->value != expected) {
    return VelmoraError::message(fmt::format("server-memory target environment changed (expected `{}`, observed `{}`)",
                                             expected, assignment->value));
  }
  return ok();
}

}  // namespace velmora::server_memory_monitor
