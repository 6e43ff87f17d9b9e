#include "server_log_stream/server_log_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_change.hpp"
#include "process_scan/instance_id.hpp"
#include "rt/file_change_wait.hpp"
#include "server_log_stream/gradle_daemon_log.hpp"
#include "server_log_stream/live_log4j_attach.hpp"
#include "text/text.hpp"

namespace velmora::server_log_stream {

namespace {

using Json = nlohmann::ordered_json;
using Kind = logs::BoundServerLogSourceKind;
using Source = logs::BoundServerLogSource;

constexpr std::size_t kWriterBuffer = 8192;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kIdlePoll = std::chrono::milliseconds(500);
constexpr auto kRebindWait = std::chrono::seconds(5);
constexpr auto kRebindPoll = std::chrono::milliseconds(500);

std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends a `line` event without building a document for it: a burst writes thousands a batch.
// The text is escaped as the JSON library writes it (quote, backslash, the short escapes,
// other control characters in the six-character form, everything else as it is); a text that
// is not UTF-8, which the library repairs, goes through the library.
void append_line_event(std::string& out, std::uint64_t sequence, std::string_view line) {
  if (!text::is_valid_utf8(line)) {
    out += serialize_stream_event(LineEvent{sequence, std::string(line)});
    return;
  }
  out += R"({"event":"line","schema_version":")";
  out += stream_schema_version;
  out += R"(","sequence":)";
  out += std::to_string(sequence);
  out += R"(,"line":")";
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(line, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
  }
  out.append(line, plain, line.size() - plain);
  out += "\"}";
}

bool parent_is(std::uint32_t parent_pid) {
  const pid_t parent = ::getppid();
  return parent > 0 && static_cast<std::uint32_t>(parent) == parent_pid;
}

VelmoraError capture_unavailable(std::string_view detail) {
  return VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch, detail);
}

}  // namespace

std::string serialize_stream_event(const StreamEvent& event) {
  Json json;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, OpenedEvent>) {
          json["event"] = "opened";
          json["schema_version"] = stream_schema_version;
          json["pid"] = e.pid;
          json["application_name"] = e.application_name;
          json["source_label"] = e.source_label;
        } else if constexpr (std::is_same_v<E, LineEvent>) {
          json["event"] = "line";
          json["schema_version"] = stream_schema_version;
          json["sequence"] = e.sequence;
          json["line"] = e.line;
        } else if constexpr (std::is_same_v<E, EndedEvent>) {
          json["event"] = "ended";
          json["schema_version"] = stream_schema_version;
          json["reason"] = e.reason;
        } else {
          json["event"] = "error";
          json["schema_version"] = stream_schema_version;
          json["message"] = e.message;
        }
      },
      event);
  return dump(json);
}

StreamWriter::StreamWriter(int fd) : fd_(fd) { buffer_.reserve(kWriterBuffer); }

Result<EmitOutcome> StreamWriter::write_fully(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return EmitOutcome::consumer_gone;
      return VelmoraError::io_last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return EmitOutcome::written;
}

Result<EmitOutcome> StreamWriter::write_and_flush(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= kWriterBuffer) {
    buffer_.append(bytes);
    bytes = {};
  }
  const std::string pending = std::exchange(buffer_, {});
  buffer_.reserve(kWriterBuffer);
  if (TRY(write_fully(pending)) == EmitOutcome::consumer_gone) return EmitOutcome::consumer_gone;
  return write_fully(bytes);
}

Result<EmitOutcome> emit_event(StreamWriter& writer, const StreamEvent& event) {
  return writer.write_and_flush(serialize_stream_event(event) + "\n");
}

Status emit_ended(StreamWriter& writer, std::string_view reason) {
  TRY(emit_event(writer, EndedEvent{std::string(reason)}));
  return ok();
}

Status emit_terminal_error(StreamWriter& writer, std::string_view text) {
  TRY(emit_event(writer, ErrorEvent{std::string(text)}));
  return ok();
}

Result<std::pair<std::string, std::uint64_t>> serialize_line_batch(std::uint64_t last_sequence,
                                                                   std::span<const logs::PendingLogLine> lines) {
  std::string bytes;
  bytes.reserve(stream_serialized_batch_capacity);
  std::uint64_t sequence = last_sequence;
  for (const auto& line : lines) {
    if (sequence < kU64Max) ++sequence;
    append_line_event(bytes, sequence, line.line);
    bytes += '\n';
  }
  return std::pair{std::move(bytes), sequence};
}

Result<EmitOutcome> emit_serialized_line_batch(StreamWriter& writer, std::string_view bytes, std::uint32_t parent_pid) {
  if (!parent_is(parent_pid)) return EmitOutcome::parent_gone;
  return writer.write_and_flush(bytes);
}

Result<std::optional<logs::BoundServerLog>> try_rebind_live_log4j_after_rollover(
    const ServerLogStreamRequest& request, const logs::BoundServerLog& bound, const ide::native_studio::Probe& probe) {
  const auto* old_live = std::get_if<Source::LiveLog4j>(&bound.source.value);
  if (!old_live) return std::nullopt;
  struct stat st {};
  if (::lstat(bound.log_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return VelmoraError::io_last();  // missing: a rollover may be under way
  } else if (static_cast<std::int32_t>(st.st_dev) == bound.device &&
             static_cast<std::uint64_t>(st.st_ino) == bound.inode) {
    return std::nullopt;
  }

  const auto deadline = rt::Deadline::after(kRebindWait);
  for (;;) {
    if (!current_process_instance_matches(bound)) {
      return VelmoraError::coded(ErrorCode::target_replaced,
                                 "server process identity changed during DailyFileLog rollover");
    }
    auto rebound = bind_server_log(request, probe);
    if (!rebound) {
      if (!deadline.passed()) {
        rt::sleep_until(rt::Deadline::after(kRebindPoll).earliest(deadline), rt::Interrupt::none());
        continue;
      }
      return capture_unavailable("the rotated DailyFileLog could not be rebound exclusively to this server instance");
    }
    const auto* live = std::get_if<Source::LiveLog4j>(&rebound->source.value);
    if (!live) return capture_unavailable("DailyFileLog rollover changed the bound log source type");
    if (rebound->project_root != bound.project_root || rebound->application_name != bound.application_name ||
        rebound->server_pid != bound.server_pid || rebound->process_instance_id != bound.process_instance_id ||
        rebound->log_path != bound.log_path || live->studio_pid != old_live->studio_pid ||
        live->studio_instance_id != old_live->studio_instance_id) {
      return capture_unavailable("DailyFileLog rollover changed the exact server ownership boundary");
    }
    if (rebound->device == bound.device && rebound->inode == bound.inode) {
      return capture_unavailable("DailyFileLog rollover did not produce one new file generation");
    }
    if (!live->attach_boundary)
      return VelmoraError::coded(ErrorCode::unbound_log_source, "live log4j attach boundary was not finalized");
    TRY(validate_batch_before_emission(*rebound, live->attach_boundary->attach_offset, {}, probe));
    return std::optional<logs::BoundServerLog>(std::move(*rebound));
  }
}

Result<bool> rebind_live_log4j_reader_after_rollover(const ServerLogStreamRequest& request, logs::BoundServerLog& bound,
                                                     logs::BoundedLineReader& reader, std::uint64_t& read_offset,
                                                     bool& skip_first_line,
                                                     std::optional<logs::PendingLogLine>& carry_line,
                                                     const ide::native_studio::Probe& probe) {
  auto rebound = TRY(try_rebind_live_log4j_after_rollover(request, bound, probe));
  if (!rebound) return false;
  auto opened = TRY(logs::open_bound_log_reader(*rebound));
  bound = std::move(*rebound);
  reader = std::move(opened.reader);
  read_offset = opened.start_offset;
  skip_first_line = opened.skip_first_line;
  carry_line.reset();
  return true;
}

namespace {

// How a stream stops: an `ended` event with its reason, an `error` event with the failure's
// text, or quietly when the reader of the output is gone.
struct Ended {
  std::string_view reason;
};
struct Failed {
  VelmoraError error;
};
struct ConsumerGone {};
using StreamStop = std::variant<Ended, Failed, ConsumerGone>;

// Where a stream stands between batches: the bound log, its reader, the offset where the
// next line starts, the line held back for the next batch, and the watch that ends an idle
// pause as soon as the bound file changes.
struct StreamCursor {
  logs::BoundServerLog bound;
  logs::BoundedLineReader reader;
  std::uint64_t line_offset = 0;
  bool skip_first_line = false;
  std::optional<logs::PendingLogLine> carry;
  std::uint64_t sequence = 0;
  platform::FileChangeWatch changes;

  // Everything read so far, the unfinished line included, saturating at the largest offset.
  std::uint64_t consumed_end() const {
    const std::uint64_t partial = reader.unfinished_consumed();
    return partial > kU64Max - line_offset ? kU64Max : line_offset + partial;
  }
};

// The lines to emit next. `caught_up`: reading stopped because the log has no new line yet,
// rather than at a batch limit, the read budget or a skipped first line.
struct Batch {
  std::vector<logs::PendingLogLine> lines;
  bool caught_up = false;
};

std::optional<StreamStop> check_request(const ServerLogStreamRequest& request) {
  if (request.server_pid == 0 || request.parent_pid == 0) {
    return Failed{VelmoraError::coded(ErrorCode::invalid_process_identity, "PID values must be positive")};
  }
  const std::string_view id = request.process_instance_id;
  if (text::trim(id).empty() || text::trim(id) != id) {
    return Failed{
        VelmoraError::coded(ErrorCode::invalid_process_identity, "process instance id must be non-empty and exact")};
  }
  if (!parent_is(request.parent_pid)) return Ended{"parent_exited"};
  return std::nullopt;
}

// Binds the log and opens its reader. A live log4j log whose first proof fails may have
// rolled over since it was bound: the new file generation is bound and opened instead.
Result<StreamCursor> open_cursor(const ServerLogStreamRequest& request, const ide::native_studio::Probe& probe) {
  logs::BoundServerLog bound = TRY(bind_server_log(request, probe));
  for (;;) {
    logs::OpenedBoundLogReader opened = TRY(logs::open_bound_log_reader(bound));
    if (bound.source.kind() == Kind::live_log4j) {
      const auto first = validate_batch_before_emission(bound, opened.start_offset, {}, probe);
      if (!first) {
        auto rebound = TRY(try_rebind_live_log4j_after_rollover(request, bound, probe));
        if (!rebound) return first.error();
        bound = std::move(*rebound);
        continue;
      }
    }
    auto changes = platform::FileChangeWatch::of_open_file(bound.file.get());
    return StreamCursor{
        std::move(bound),  std::move(opened.reader), opened.start_offset, opened.skip_first_line, std::nullopt, 0,
        std::move(changes)};
  }
}

// Reads up to one batch: it ends at the batch limits (a line that would cross the byte limit
// waits as the carry line, unless it is the batch's first), when the log has no complete line
// yet, when the read budget is spent, or after the skipped first line.
Result<Batch> read_batch(StreamCursor& cursor) {
  Batch batch;
  std::uint64_t batch_bytes = 0;
  for (;;) {
    logs::PendingLogLine line;
    if (cursor.carry) {
      line = std::move(*cursor.carry);
      cursor.carry.reset();
    } else {
      auto read = cursor.reader.read_line(logs::stream_read_work_budget);
      if (!read) return VelmoraError::coded(ErrorCode::log_read_failed, read.error().text());
      if (std::holds_alternative<logs::NoLineYet>(*read)) {
        batch.caught_up = true;
        return batch;
      }
      if (std::holds_alternative<logs::BudgetReached>(*read)) return batch;
      auto& complete = std::get<logs::LogLine>(*read);
      if (complete.consumed > kU64Max - cursor.line_offset) {
        return VelmoraError::coded(ErrorCode::log_read_failed, "consumed-byte range overflowed");
      }
      const std::uint64_t end = cursor.line_offset + complete.consumed;
      if (!complete.text.empty() && complete.text.back() == '\r') complete.text.pop_back();
      line = logs::PendingLogLine{std::move(complete.text), cursor.line_offset,    end,
                                  complete.line_digest,     complete.retained_len, complete.retained_digest};
      cursor.line_offset = end;
      if (cursor.skip_first_line) {
        cursor.skip_first_line = false;
        return batch;
      }
    }
    const std::uint64_t consumed = line.end - line.start;
    if (consumed > kU64Max - batch_bytes) {
      return VelmoraError::coded(ErrorCode::log_read_failed, "validation batch byte accounting overflowed");
    }
    if (batch_bytes + consumed > stream_batch_max_bytes) {
      if (batch.lines.empty()) {
        batch.lines.push_back(std::move(line));
      } else {
        cursor.carry = std::move(line);
      }
      return batch;
    }
    batch_bytes += consumed;
    batch.lines.push_back(std::move(line));
    if (batch_bytes == stream_batch_max_bytes || batch.lines.size() == stream_batch_max_lines) return batch;
  }
}

// A proof failed. A live log4j log that rolled over is rebound and followed on (nothing to
// stop); otherwise the stream stops with the failure.
std::optional<StreamStop> rebind_or_stop(const ServerLogStreamRequest& request, StreamCursor& cursor,
                                         VelmoraError failure, const ide::native_studio::Probe& probe) {
  auto rebound = rebind_live_log4j_reader_after_rollover(request, cursor.bound, cursor.reader, cursor.line_offset,
                                                         cursor.skip_first_line, cursor.carry, probe);
  if (!rebound) return Failed{std::move(rebound.error())};
  if (*rebound) {
    cursor.changes = platform::FileChangeWatch::of_open_file(cursor.bound.file.get());
    return std::nullopt;
  }
  // A server that exited while its proofs ran fails them too; that is its normal end,
  // not a failure of the log.
  if (!current_process_instance_matches(cursor.bound)) return Ended{"server_exited"};
  return Failed{std::move(failure)};
}

// Nothing to emit: the source is proved again at the consumed end, so that a replaced or
// truncated log stops the stream even while it is quiet. A log that has caught up is
// polled again after a pause, which ends early once the file changes, so that a line is
// proved and sent as soon as it is written.
std::optional<StreamStop> prove_quiet_log(const ServerLogStreamRequest& request, StreamCursor& cursor, bool caught_up,
                                          const ide::native_studio::Probe& probe) {
  if (!current_process_instance_matches(cursor.bound)) return Ended{"server_exited"};
  if (!parent_is(request.parent_pid)) return Ended{"parent_exited"};
  const std::uint64_t consumed_end = cursor.consumed_end();
  if (caught_up) {
    auto valid = validate_bound_source(cursor.bound, consumed_end, probe);
    if (!valid) return rebind_or_stop(request, cursor, std::move(valid.error()), probe);
    rt::sleep_until_changed(cursor.changes, rt::Deadline::after(kIdlePoll), rt::Interrupt::none());
    cursor.changes.clear();
    return std::nullopt;
  }
  auto valid = validate_batch_before_emission(cursor.bound, consumed_end, {}, probe);
  if (!valid) return rebind_or_stop(request, cursor, std::move(valid.error()), probe);
  return std::nullopt;
}

// Proves a batch and writes it; nothing to stop once it is written. Fails only when the
// output can't be written or the live log4j anchor can't be committed.
Result<std::optional<StreamStop>> emit_batch(const ServerLogStreamRequest& request, StreamWriter& writer,
                                             StreamCursor& cursor, std::span<const logs::PendingLogLine> lines,
                                             const ide::native_studio::Probe& probe) {
  if (!current_process_instance_matches(cursor.bound)) return Ended{"server_exited"};
  if (cursor.bound.source.kind() == Kind::gradle) {
    if (auto proof = validate_incremental_gradle_proof(cursor.bound.source, lines); !proof) {
      return Failed{std::move(proof.error())};
    }
  }
  auto [bytes, last] = TRY(serialize_line_batch(cursor.sequence, lines));
  auto anchor = validate_batch_before_emission(cursor.bound, cursor.consumed_end(), lines, probe);
  if (!anchor) return rebind_or_stop(request, cursor, std::move(anchor.error()), probe);
  switch (TRY(emit_serialized_line_batch(writer, bytes, request.parent_pid))) {
    case EmitOutcome::consumer_gone:
      return ConsumerGone{};
    case EmitOutcome::parent_gone:
      return Ended{"parent_exited"};
    case EmitOutcome::written:
      break;
  }
  cursor.sequence = last;
  if (cursor.bound.source.kind() == Kind::live_log4j && *anchor) {
    TRY(commit_live_log4j_anchor(cursor.bound.source, **anchor));
  }
  return std::nullopt;
}

// The whole run up to its stop; fails only where stream_server_log does.
Result<StreamStop> run_stream(const ServerLogStreamRequest& request, StreamWriter& writer,
                              const ide::native_studio::Probe& probe) {
  if (auto refused = check_request(request)) return std::move(*refused);
  auto cursor = open_cursor(request, probe);
  if (!cursor) return Failed{std::move(cursor.error())};

  const OpenedEvent opened{request.server_pid, request.application_name, std::string(cursor->bound.source.label())};
  if (TRY(emit_event(writer, opened)) == EmitOutcome::consumer_gone) return ConsumerGone{};

  for (;;) {
    auto batch = read_batch(*cursor);
    if (!batch) return Failed{std::move(batch.error())};
    std::optional<StreamStop> stop;
    if (batch->lines.empty()) {
      stop = prove_quiet_log(request, *cursor, batch->caught_up, probe);
    } else {
      stop = TRY(emit_batch(request, writer, *cursor, batch->lines, probe));
    }
    if (stop) return std::move(*stop);
  }
}

}  // namespace

Status stream_server_log(const ServerLogStreamRequest& request, int out, const ide::native_studio::Probe& probe) {
  StreamWriter writer(out);
  const StreamStop stop = TRY(run_stream(request, writer, probe));
  if (const auto* ended = std::get_if<Ended>(&stop)) return emit_ended(writer, ended->reason);
  if (const auto* failed = std::get_if<Failed>(&stop)) return emit_terminal_error(writer, failed->error.text());
  return ok();
}

}  // namespace velmora::server_log_stream
