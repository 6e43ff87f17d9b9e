/*
 * Picks the one log4j2 DailyFileLog file that a running server alone writes, and maintains the
 * anchor over the bytes just before a stream's position in it. Each configured candidate passes
 * through path, metadata, identity and writer checks, and only a single survivor becomes a source,
 * still without its attach boundary. The code that binds the log fills in that boundary, using an
 * anchor computed here from the open descriptor. Committing a later anchor works only after that,
 * since it replaces the one inside the boundary.
 */
#include "server_log_stream/live_log4j_attach.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "logs/emitted_byte_proofs.hpp"
#include "logs/log4j2.hpp"
#include "logs/log_writer_proofs.hpp"
#include "platform/path_query.hpp"
#include "platform/unique_fd.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::server_log_stream {
namespace fs = std::filesystem;
using logs::BoundServerLogSource;
using logs::LiveLog4jAnchor;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

VelmoraError unavailable(std::string_view detail) {
  return VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch, detail);
}

// Whether the candidate at `path` is written by this server alone through one descriptor at
// the file's end; false when the server does not write it at all.
Result<bool> written_only_by_server(const fs::path& path, std::uint32_t server_pid) {
  TRY(validate_live_log4j_path(path));
  struct stat at_path {};
  if (::lstat(path.c_str(), &at_path) != 0) return VelmoraError::io_last();
  TRY(logs::validate_source_log_metadata(logs::BoundServerLogSourceKind::live_log4j, at_path));

  // Non-blocking, so that something swapped in for the file meanwhile can't hold the open.
  const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return VelmoraError::io_last();
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return VelmoraError::io_last();
  // The path was inspected and opened in two steps; only an equal device and inode prove that both
  // reached the same file.
  if (opened.st_dev != at_path.st_dev || opened.st_ino != at_path.st_ino) {
    return unavailable("a DailyFileLog candidate changed while its writer was inspected");
  }

  const logs::LsofWriterLookup lookup = TRY(logs::app_owned_log_writer_lookup(
      path, static_cast<std::int32_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)));
  if (lookup.other_file_seen) return unavailable("a DailyFileLog candidate changed during inode ownership inspection");
  // Not being a writer is an ordinary answer, and it is given before the writers are counted: a
  // file that only another process writes is skipped, while one that this server shares fails.
  if (!lookup.inspected_target || !lookup.writer_pids.contains(server_pid)) return false;
  if (lookup.writer_pids.size() != 1) {
    return unavailable("the configured DailyFileLog is shared by multiple live writers");
  }
  TRY(logs::validate_writer_descriptor_boundary(logs::BoundServerLogSourceKind::live_log4j, false, lookup));
  return true;
}

}  // namespace

Result<std::optional<LiveLog4jAttachCandidate>> resolve_live_log4j_attach(const fs::path& project_root,
                                                                          std::uint32_t server_pid,
                                                                          std::uint32_t studio_pid,
                                                                          std::string_view studio_instance_id) {
  auto candidates = logs::resolve_log4j2_daily_file_candidates(project::ZedorizidProject(project_root));
  // Why the configuration could not be read does not matter to the stream: it can't attach.
  if (!candidates) return unavailable("the exact project's DailyFileLog configuration could not be resolved safely");

  std::vector<fs::path> accepted;
  for (const fs::path& candidate : *candidates) {
    auto owned = written_only_by_server(candidate, server_pid);
    // A candidate that can't be judged ends the whole search, because skipping it could make
    // another file look like the only match.
    if (!owned) {
      return logs::map_existing_ide_capture_error(
          std::move(owned.error()), "a DailyFileLog candidate could not be bound to the selected server safely");
    }
    if (*owned) accepted.push_back(candidate);
  }
  // Sorting puts equal paths side by side so that unique can drop them; a path listed twice must
  // not count as two matches.
  std::sort(accepted.begin(), accepted.end());
  accepted.erase(std::unique(accepted.begin(), accepted.end()), accepted.end());
  if (accepted.empty()) return std::optional<LiveLog4jAttachCandidate>();
  if (accepted.size() > 1) return unavailable("multiple DailyFileLog candidates are written by the selected server");
  // The boundary stays nullopt because it is taken from the descriptor that the binding code opens
  // later.
  return std::optional(LiveLog4jAttachCandidate{
      {BoundServerLogSource::LiveLog4j{std::string(studio_instance_id), std::nullopt, studio_pid}},
      std::move(accepted.front())});
}

Status validate_live_log4j_path(const fs::path& path) {
  if (path.is_absolute() && TRY(platform::canonicalize(path)).native() == path.native()) return ok();
  return unavailable("the configured DailyFileLog path is not one canonical regular-file path");
}

Result<LiveLog4jAnchor> live_log4j_attach_anchor(int file, std::uint64_t end_offset) {
  // An end offset of 70,000 gives a length of 65,536 from offset 4,464, and an end offset of 100
  // gives 100 bytes from 0. Taking the smaller value also keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t length = std::min(end_offset, logs::live_log4j_anchor_max_length);
  const std::uint64_t offset = end_offset - length;
  return LiveLog4jAnchor{TRY(logs::sha256_file_range(file, offset, length)), offset, length};
}

Status commit_live_log4j_anchor(BoundServerLogSource& source, const LiveLog4jAnchor& anchor) {
  auto* live = std::get_if<BoundServerLogSource::LiveLog4j>(&source.value);
  if (live == nullptr || !live->attach_boundary) {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "live log4j rolling anchor is unavailable");
  }
  logs::LiveLog4jAttachBoundary& boundary = *live->attach_boundary;
  // Each end is tested for overflow before it is summed; a wrapped end would look small and spoil
  // the comparison below.
  if (anchor.offset > kU64Max - anchor.length) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "live log4j rolling anchor overflowed");
  }
  const std::uint64_t new_end = anchor.offset + anchor.length;
  if (boundary.anchor.offset > kU64Max - boundary.anchor.length) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "live log4j committed anchor overflowed");
  }
  const std::uint64_t committed_end = boundary.anchor.offset + boundary.anchor.length;
  // An equal end is accepted. With a committed end of 70,000, an anchor at 4,964 of length 65,536
  // ends at 70,500 and passes, while one ending at 69,999 is refused and the old anchor stays.
  if (anchor.length > logs::live_log4j_anchor_max_length || new_end < committed_end ||
      new_end < boundary.attach_offset) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "live log4j rolling anchor is not monotonic");
  }
  boundary.anchor = anchor;
  return ok();
}

}  // namespace velmora::server_log_stream
