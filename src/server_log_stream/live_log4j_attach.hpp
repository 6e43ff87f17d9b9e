#pragma once
// Attaching "now" to the project's log4j2 DailyFileLog file of a running server: the one
// configured file that this exact server alone writes, through one descriptor whose position
// is the file's end, so that the stream can start at the current end; and the anchor, the
// digest of the bytes just before an offset, taken at attachment and rolled forward after
// every written batch so that a rewrite behind the read position is noticed.
//
// Everything runs on the caller's thread. The writer proof rests on a snapshot of other
// processes' descriptors, so each candidate's identity is taken around its writer lookup.
// Failures of the attachment carry the "capture_unavailable_for_existing_ide_launch: " code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "logs/bound_server_log.hpp"

namespace velmora::server_log_stream {

// The attachable source (its boundary still absent) and the file it names.
struct LiveLog4jAttachCandidate {
  logs::BoundServerLogSource source;
  std::filesystem::path path;
  friend bool operator==(const LiveLog4jAttachCandidate&, const LiveLog4jAttachCandidate&) = default;
};

// The one configured DailyFileLog file whose only writer is `server_pid`; none when no
// configured file is written by that server. Candidates other processes write are skipped;
// a candidate the server shares, holds through several descriptors or writes anywhere but
// at its end, or several candidates, fail.
Result<std::optional<LiveLog4jAttachCandidate>> resolve_live_log4j_attach(const std::filesystem::path& project_root,
                                                                          std::uint32_t server_pid,
                                                                          std::uint32_t studio_pid,
                                                                          std::string_view studio_instance_id);

// Absolute and already its own canonical form. A path that can't be canonicalised is an I/O
// error.
Status validate_live_log4j_path(const std::filesystem::path& path);

// The digest of the (at most 65,536) bytes of `file` just before `end_offset`, read with
// positioned reads; a file ending before `end_offset` fails.
Result<logs::LiveLog4jAnchor> live_log4j_attach_anchor(int file, std::uint64_t end_offset);

// Replaces the rolling anchor of an attached live log4j source; the new anchor must not end
// before the committed one nor before the attach offset.
Status commit_live_log4j_anchor(logs::BoundServerLogSource& source, const logs::LiveLog4jAnchor& anchor);

}  // namespace velmora::server_log_stream
