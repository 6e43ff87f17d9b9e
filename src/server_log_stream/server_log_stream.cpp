#include "server_log_stream/server_log_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_scan/instance_id.hpp"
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
    bytes += serialize_stream_event(LineEvent{sequence, line.line});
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

  const auto deadline = std::chrono::steady_clock::now() + kRebindWait;
  for (;;) {
    if (!current_process_instance_matches(bound)) {
      return VelmoraError::coded(ErrorCode::target_replaced,
                                 "server process identity changed during DailyFileLog rollover");
    }
    auto rebound = bind_server_log(request, probe);
    if (!rebound) {
      if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kRebindPoll);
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

Status stream_server_log(const ServerLogStreamRequest& request, int out, const ide::native_studio::Probe& probe) {
  StreamWriter writer(out);
  if (request.server_pid == 0 || request.parent_pid == 0) {
    return emit_terminal_error(
        writer, VelmoraError::coded(ErrorCode::invalid_process_identity, "PID values must be positive").text());
  }
  const std::string_view id = request.process_instance_id;
  if (text::trim(id).empty() || text::trim(id) != id) {
    return emit_terminal_error(writer, VelmoraError::coded(ErrorCode::invalid_process_identity,
                                                           "process instance id must be non-empty and exact")
                                           .text());
  }
  if (!parent_is(request.parent_pid)) return emit_ended(writer, "parent_exited");

  auto bound_or = bind_server_log(request, probe);
  if (!bound_or) return emit_terminal_error(writer, bound_or.error().text());
  logs::BoundServerLog bound = std::move(*bound_or);

  std::optional<logs::OpenedBoundLogReader> opened;
  for (;;) {
    auto reader = logs::open_bound_log_reader(bound);
    if (!reader) return emit_terminal_error(writer, reader.error().text());
    opened.emplace(std::move(*reader));
    if (bound.source.kind() != Kind::live_log4j) break;
    const auto first = validate_batch_before_emission(bound, opened->start_offset, {}, probe);
    if (first) break;
    auto rebound = try_rebind_live_log4j_after_rollover(request, bound, probe);
    if (!rebound) return emit_terminal_error(writer, rebound.error().text());
    if (!*rebound) return emit_terminal_error(writer, first.error().text());
    bound = std::move(**rebound);
  }
  logs::BoundedLineReader reader = std::move(opened->reader);
  std::uint64_t line_offset = opened->start_offset;
  bool skip_first_line = opened->skip_first_line;
  opened.reset();

  const OpenedEvent opened_event{request.server_pid, request.application_name, std::string(bound.source.label())};
  if (TRY(emit_event(writer, opened_event)) == EmitOutcome::consumer_gone) return ok();

  std::vector<logs::PendingLogLine> pending;
  std::optional<logs::PendingLogLine> carry;
  std::uint64_t sequence = 0;
  enum class Stop { full, no_line, budget, skipped };

  for (;;) {
    pending.clear();
    std::uint64_t batch_bytes = 0;
    Stop stop = Stop::full;
    for (;;) {
      logs::PendingLogLine line;
      if (carry) {
        line = std::move(*carry);
        carry.reset();
      } else {
        auto read = reader.read_line(logs::stream_read_work_budget);
        if (!read)
          return emit_terminal_error(writer,
                                     VelmoraError::coded(ErrorCode::log_read_failed, read.error().text()).text());
        if (std::holds_alternative<logs::NoLineYet>(*read)) {
          stop = Stop::no_line;
          break;
        }
        if (std::holds_alternative<logs::BudgetReached>(*read)) {
          stop = Stop::budget;
          break;
        }
        auto& complete = std::get<logs::LogLine>(*read);
        if (complete.consumed > kU64Max - line_offset) {
          return emit_terminal_error(
              writer, VelmoraError::coded(ErrorCode::log_read_failed, "consumed-byte range overflowed").text());
        }
        const std::uint64_t end = line_offset + complete.consumed;
        if (!complete.text.empty() && complete.text.back() == '\r') complete.text.pop_back();
        line = logs::PendingLogLine{std::move(complete.text), line_offset,           end,
                                    complete.line_digest,     complete.retained_len, complete.retained_digest};
        line_offset = end;
        if (skip_first_line) {
          skip_first_line = false;
          stop = Stop::skipped;
          break;
        }
      }
      const std::uint64_t consumed = line.end - line.start;
      if (consumed > kU64Max - batch_bytes) {
        return emit_terminal_error(
            writer,
            VelmoraError::coded(ErrorCode::log_read_failed, "validation batch byte accounting overflowed").text());
      }
      if (batch_bytes + consumed > stream_batch_max_bytes) {
        if (pending.empty()) {
          batch_bytes += consumed;
          pending.push_back(std::move(line));
        } else {
          carry = std::move(line);
        }
        break;
      }
      batch_bytes += consumed;
      pending.push_back(std::move(line));
      if (batch_bytes == stream_batch_max_bytes || pending.size() == stream_batch_max_lines) break;
    }

    const std::uint64_t partial = reader.unfinished_consumed();
    const std::uint64_t consumed_end = partial > kU64Max - line_offset ? kU64Max : line_offset + partial;
    VelmoraError failure = VelmoraError::message("");
    bool failed = false;

    if (pending.empty()) {
      if (!current_process_instance_matches(bound)) return emit_ended(writer, "server_exited");
      if (!parent_is(request.parent_pid)) return emit_ended(writer, "parent_exited");
      if (stop == Stop::no_line) {
        if (auto valid = validate_bound_source(bound, consumed_end, probe); !valid) {
          failure = std::move(valid.error());
          failed = true;
        } else {
          std::this_thread::sleep_for(kIdlePoll);
          continue;
        }
      } else if (auto valid = validate_batch_before_emission(bound, consumed_end, {}, probe); !valid) {
        failure = std::move(valid.error());
        failed = true;
      } else {
        continue;
      }
    } else {
      if (!current_process_instance_matches(bound)) return emit_ended(writer, "server_exited");
      if (bound.source.kind() == Kind::gradle) {
        if (auto proof = validate_incremental_gradle_proof(bound.source, pending); !proof) {
          return emit_terminal_error(writer, proof.error().text());
        }
      }
      auto [bytes, last] = TRY(serialize_line_batch(sequence, pending));
      auto anchor = validate_batch_before_emission(bound, consumed_end, pending, probe);
      if (anchor) {
        switch (TRY(emit_serialized_line_batch(writer, bytes, request.parent_pid))) {
          case EmitOutcome::consumer_gone:
            return ok();
          case EmitOutcome::parent_gone:
            return emit_ended(writer, "parent_exited");
          case EmitOutcome::written:
            break;
        }
        sequence = last;
        if (bound.source.kind() == Kind::live_log4j && *anchor) TRY(commit_live_log4j_anchor(bound.source, **anchor));
        continue;
      }
      failure = std::move(anchor.error());
      failed = true;
    }

    if (failed) {
      auto rebound =
          rebind_live_log4j_reader_after_rollover(request, bound, reader, line_offset, skip_first_line, carry, probe);
      if (!rebound) return emit_terminal_error(writer, rebound.error().text());
      // A server that exited while its proofs ran fails them too; that is its normal end,
      // not a failure of the log.
      if (!*rebound && !current_process_instance_matches(bound)) return emit_ended(writer, "server_exited");
      if (!*rebound) return emit_terminal_error(writer, failure.text());
    }
  }
}

}  // namespace velmora::server_log_stream
