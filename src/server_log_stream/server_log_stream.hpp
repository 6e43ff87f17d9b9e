#pragma once
// `stream-server-log`: the engine side of a live server-log window. One exact server
// instance's log is bound, then written as newline-delimited "server_log_stream.v1" JSON
// events: one `opened`, numbered `line` events in batches, and at most one terminal `ended`
// or `error`. Every batch is proved, just before it is written, to come byte for byte from
// the bound file while the same server instance still owns it; a batch that fails is never
// written, not even in part.
//
// One thread. The output descriptor belongs to the stream for its whole run and nothing else
// writes it. The run ends when the server instance or the requesting parent goes away, the
// reader of the output goes away, or a proof fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/result.hpp"
#include "logs/bound_server_log.hpp"
#include "logs/bounded_line_reader.hpp"
#include "server_log_stream/log_source_binding.hpp"

namespace velmora::server_log_stream {

inline constexpr std::string_view stream_schema_version = "server_log_stream.v1";
inline constexpr std::uint64_t stream_batch_max_bytes = 4194304;
inline constexpr std::size_t stream_batch_max_lines = 5000;
inline constexpr std::size_t stream_serialized_batch_capacity = 4202496;

struct OpenedEvent {
  std::uint32_t pid = 0;
  std::string application_name;
  std::string source_label;
};
struct LineEvent {
  std::uint64_t sequence = 0;
  std::string line;
};
struct EndedEvent {
  std::string reason;  // "server_exited" or "parent_exited"
};
struct ErrorEvent {
  std::string message;
};
using StreamEvent = std::variant<OpenedEvent, LineEvent, EndedEvent, ErrorEvent>;

// One event as its compact JSON object, keys in the schema's order, without the line feed.
std::string serialize_stream_event(const StreamEvent& event);

enum class EmitOutcome { written, consumer_gone, parent_gone };

// Writes to one descriptor through an 8,192-byte buffer; every emit flushes.
class StreamWriter {
 public:
  explicit StreamWriter(int fd);
  // All bytes, then a flush. A broken pipe is `consumer_gone`; other write errors are I/O errors.
  Result<EmitOutcome> write_and_flush(std::string_view bytes);

 private:
  Result<EmitOutcome> write_fully(std::string_view bytes);
  int fd_;
  std::string buffer_;
};

// One event, a line feed, and a flush.
Result<EmitOutcome> emit_event(StreamWriter& writer, const StreamEvent& event);
// The terminal events; a reader that is gone counts as success.
Status emit_ended(StreamWriter& writer, std::string_view reason);
Status emit_terminal_error(StreamWriter& writer, std::string_view message);

// One `line` event per pending line, numbered on from `last_sequence` (saturating at the
// largest value), each ending in a line feed; and the last number used.
Result<std::pair<std::string, std::uint64_t>> serialize_line_batch(std::uint64_t last_sequence,
                                                                   std::span<const logs::PendingLogLine> lines);

// Writes the whole batch at once, but only while the engine's parent is still `parent_pid`
// (else `parent_gone`, nothing written).
Result<EmitOutcome> emit_serialized_line_batch(StreamWriter& writer, std::string_view bytes, std::uint32_t parent_pid);

// After a failed validation of a live log4j binding whose file was rotated: the binding of
// the new file generation (proved within 5 s), none when there is nothing to follow.
Result<std::optional<logs::BoundServerLog>> try_rebind_live_log4j_after_rollover(
    const ServerLogStreamRequest& request, const logs::BoundServerLog& bound,
    const ide::native_studio::Probe& probe = engine_studio_probe());

// The same while streaming: on true the bound log and the reader were replaced, the read
// offset and skip flag set for the new file and the carried line dropped.
Result<bool> rebind_live_log4j_reader_after_rollover(const ServerLogStreamRequest& request, logs::BoundServerLog& bound,
                                                     logs::BoundedLineReader& reader, std::uint64_t& read_offset,
                                                     bool& skip_first_line,
                                                     std::optional<logs::PendingLogLine>& carry_line,
                                                     const ide::native_studio::Probe& probe = engine_studio_probe());

// Runs the command, writing its events to `out`. Succeeds once a terminal event was written
// or the reader went away; fails only when the output cannot be written for another reason
// than a broken pipe, or a written batch's live log4j anchor cannot be committed.
Status stream_server_log(const ServerLogStreamRequest& request, int out = 1,
                         const ide::native_studio::Probe& probe = engine_studio_probe());

}  // namespace velmora::server_log_stream
