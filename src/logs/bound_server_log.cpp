/*
 * Tells what kind of source a bound server log has, how to label it, which process is expected to
 * write it and whether its file metadata is acceptable. The source is a variant: kind() and
 * expected_writer_pid visit it directly, while label() works from the kind. Metadata rules also
 * depend on the kind, with a separate rule and error code for live Log4j files. The functions keep
 * no state and open no files; callers supply the stat data.
 */
#include "logs/bound_server_log.hpp"

#include <unistd.h>

namespace velmora::logs {
namespace {

// Merges several lambdas into one callable by inheriting their call operators, so std::visit
// selects one by the type of the alternative. A new alternative without a matching lambda fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr mode_t kGroupOtherBits = S_IRWXG | S_IRWXO;
constexpr mode_t kGroupOtherWriteBits = S_IWGRP | S_IWOTH;

}  // namespace

BoundServerLogSourceKind BoundServerLogSource::kind() const noexcept {
  return std::visit(Overloaded{
                        [](const AppOwned&) { return BoundServerLogSourceKind::app_owned; },
                        [](const IdeConsole&) { return BoundServerLogSourceKind::ide_console; },
                        [](const LiveLog4j&) { return BoundServerLogSourceKind::live_log4j; },
                        [](const Gradle&) { return BoundServerLogSourceKind::gradle; },
                    },
                    value);
}

std::string_view BoundServerLogSource::label() const noexcept {
  switch (kind()) {
    case BoundServerLogSourceKind::app_owned:
      return "Current app-owned server launch";
    case BoundServerLogSourceKind::ide_console:
      return "Current IDE console launch";
    case BoundServerLogSourceKind::live_log4j:
      return "Live log4j output (attached now)";
    case BoundServerLogSourceKind::gradle:
      return "Current Gradle server launch";
  }
  // The switch has no default, so a compiler can warn about a kind without a label; this line is
  // reached only by a value outside the enumerators.
  return {};
}

bool BoundServerLogSource::early_file() const noexcept {
  const auto* gradle = std::get_if<Gradle>(&value);
  return gradle != nullptr && gradle->daemon_log_predates_parent;
}

// The writer is not always the server. With server_pid 500 and a Gradle daemon 420, an app-owned
// log written by the daemon gives 420, and one with another writer gives 500.
std::uint32_t expected_writer_pid(const BoundServerLog& bound) noexcept {
  return std::visit(Overloaded{
                        [&](const BoundServerLogSource::AppOwned& s) -> std::uint32_t {
                          if (const auto* daemon = std::get_if<AppOwnedWriter::GradleDaemon>(&s.writer.value)) {
                            return daemon->daemon_pid;
                          }
                          return bound.server_pid;
                        },
                        [](const BoundServerLogSource::IdeConsole& s) { return s.studio_pid; },
                        [&](const BoundServerLogSource::LiveLog4j&) { return bound.server_pid; },
                        [](const BoundServerLogSource::Gradle& s) { return s.daemon_pid; },
                    },
                    bound.source.value);
}

Status validate_log_metadata(const struct stat& metadata) {
  if (!S_ISREG(metadata.st_mode))
    return VelmoraError::coded(ErrorCode::unbound_log_source, "bound log is not a regular file");
  if (metadata.st_uid != ::geteuid())
    return VelmoraError::coded(ErrorCode::unbound_log_source, "bound log belongs to another user");
  if (metadata.st_nlink != 1)
    return VelmoraError::coded(ErrorCode::unbound_log_source, "bound log has additional hard links");
  // A single group or other bit is enough to fail: 0600 and 0400 pass, 0640 does not.
  if ((metadata.st_mode & kGroupOtherBits) != 0) {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "bound log permissions are broader than 0600");
  }
  return ok();
}

// A live Log4j file may be readable by others but not writable: 0644 passes here and fails the
// stricter check, while 0664 fails both.
Status validate_source_log_metadata(BoundServerLogSourceKind kind, const struct stat& metadata) {
  if (kind != BoundServerLogSourceKind::live_log4j) return validate_log_metadata(metadata);
  if (!S_ISREG(metadata.st_mode)) {
    return VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch,
                               "the configured DailyFileLog is not a regular file");
  }
  if ((metadata.st_mode & kGroupOtherWriteBits) != 0 || metadata.st_uid != ::geteuid() || metadata.st_nlink != 1) {
    return VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch,
                               "the configured DailyFileLog ownership or write permissions are unsafe");
  }
  return ok();
}

// An error that already has the target code passes through with its own message. Any other is
// replaced, so only context remains of it and callers see a single code.
VelmoraError map_existing_ide_capture_error(VelmoraError error, std::string_view context) {
  if (error.code() == ErrorCode::capture_unavailable_for_existing_ide_launch) return error;
  return VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch, context);
}

}  // namespace velmora::logs
