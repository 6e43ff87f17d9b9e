/*
 * Reads the stat record of one process and parses it into a ProcStat. Both readers, by path and by
 * open directory, answer nothing for a pid that is not positive, then fetch the text and hand it
 * to parse_read, which tells a process that is gone from a malformed record. The parser works on
 * text alone: it takes the name from between the parentheses, then picks the fields behind it by
 * position.
 */
#include "platform/proc_stat.hpp"

#include <string>

#include "platform/proc_file.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {

namespace {

// Reads one decimal field into `out`; false when it is not a number of out's type.
template <class T>
bool read_number(std::string_view field, T& out) {
  const auto value = text::parse_decimal<T>(field);
  if (value) out = *value;
  return value.has_value();
}

// Splits at single spaces (the kernel writes exactly one between fields).
std::size_t split_fields(std::string_view text, std::string_view* out, std::size_t max) {
  std::size_t count = 0;
  while (!text.empty() && count < max) {
    const auto space = text.find(' ');
    out[count++] = text.substr(0, space);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return count;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  // For "7 (a) b) S 1" open is 1 and close is 7, so the name is the 4 characters "a) b".
  const auto open = text.find(" (");
  const auto close = text.rfind(')');
  // close == open + 2 is an empty name and is accepted; anything smaller would make the name's
  // length wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  if (close + 2 > text.size() || text[close + 1] != ' ') return std::nullopt;

  ProcStat stat;
  if (!read_number(text.substr(0, open), stat.pid)) return std::nullopt;
  stat.comm = std::string(text.substr(open + 2, close - open - 2));

  // Fields 3 to 24 of proc(5), in order; index = field number - 3.
  constexpr std::size_t needed = 22;
  std::string_view fields[needed];
  // Splitting stops after 22 fields, so further ones are ignored, while fewer make the record
  // malformed.
  if (split_fields(text.substr(close + 2), fields, needed) < needed) return std::nullopt;
  if (fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  // Index 11 is field 14, the user time, and index 19 is field 22, the start time.
  const bool parsed = read_number(fields[1], stat.ppid) && read_number(fields[2], stat.pgrp) &&
                      read_number(fields[3], stat.session) && read_number(fields[6], stat.flags) &&
                      read_number(fields[11], stat.utime_ticks) && read_number(fields[12], stat.stime_ticks) &&
                      read_number(fields[19], stat.start_ticks) && read_number(fields[20], stat.vsize_bytes) &&
                      read_number(fields[21], stat.rss_pages);
  if (!parsed) return std::nullopt;
  return stat;
}

namespace {

Result<std::optional<ProcStat>> parse_read(pid_t pid, std::optional<std::string_view> bytes) {
  // An empty read means the process went away between open and read.
  if (!bytes || bytes->empty()) return std::optional<ProcStat>();
  auto stat = parse_proc_stat(*bytes);
  // The record must name the pid that was asked for, which also catches a directory descriptor
  // that belongs to another process.
  if (!stat || stat->pid != pid) {
    return IoError::custom(IoKind::invalid_data, "unreadable process record in /proc/" + std::to_string(pid) + "/stat");
  }
  return stat;
}

}  // namespace

Result<std::optional<ProcStat>> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::optional<ProcStat>();
  const auto bytes = TRY(read_proc_file("/proc/" + std::to_string(pid) + "/stat", 4096));
  if (!bytes) return std::optional<ProcStat>();
  return parse_read(pid, std::string_view(*bytes));
}

Result<std::optional<ProcStat>> read_proc_stat_at(int dir_fd, pid_t pid) {
  if (pid <= 0) return std::optional<ProcStat>();
  // The name is copied out during parsing, so the returned ProcStat does not point into this stack
  // buffer.
  char buffer[4096];
  const auto read = TRY(read_proc_record_at(dir_fd, "stat", buffer));
  if (!read) return std::optional<ProcStat>();
  return parse_read(pid, std::string_view(buffer, *read));
}

}  // namespace velmora::platform
