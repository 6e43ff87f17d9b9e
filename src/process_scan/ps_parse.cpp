/*
 * Turns the text of ps listings into process rows and parents, with start windows where elapsed
 * times are listed. The parsers work line by line: they take the two numeric columns, then any
 * further columns one field at a time, and treat what remains as the command line. A line that
 * cannot be read is skipped without ending the parse. Fields are views into the caller's text, and
 * the rows copy what they keep, so an observation does not depend on that text afterwards.
 */
#include "process_scan/ps_parse.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "numeric/saturating.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Byte length of the white-space character at the start of s, or 0.
std::size_t white_space_at(std::string_view s) {
  char32_t c = 0;
  // A length of 0 from the decoder counts as "not white space", so undecodable bytes become part
  // of a field.
  std::size_t n = text::decode_one(s, &c);
  return (n != 0 && text::is_unicode_white_space(c)) ? n : 0;
}

// Trimmed lines of a listing, without one trailing "\r" each.
std::vector<std::string_view> listing_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; the text is then set to empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(text::trim(line));
  }
  return lines;
}

// The leading numeric columns pid and ppid.
struct LineHead {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string_view rest;
};

// Both columns must be numbers. A heading such as "PID PPID" therefore yields no head, and the
// callers skip that line.
std::optional<LineHead> take_pid_and_parent(std::string_view line) {
  auto pid_field = take_unix_ps_field(line);
  if (!pid_field) return std::nullopt;
  auto pid = text::parse_decimal<std::uint32_t>(pid_field->first, text::PlusSign::accepted);
  if (!pid) return std::nullopt;
  auto ppid_field = take_unix_ps_field(pid_field->second);
  if (!ppid_field) return std::nullopt;
  auto ppid = text::parse_decimal<std::uint32_t>(ppid_field->first, text::PlusSign::accepted);
  if (!ppid) return std::nullopt;
  return LineHead{*pid, *ppid, ppid_field->second};
}

ProcessRow make_row(std::uint32_t pid, std::optional<std::uint64_t> start, std::string_view command) {
  return ProcessRow{pid, start, std::string(first_command_token(command)), std::string(command)};
}

// Records the row for one line with elapsed seconds `elapsed`.
void add_elapsed_row(ProcessObservation& obs, const LineHead& head, std::uint64_t elapsed, std::string_view command,
                     std::uint64_t before_ms, std::uint64_t after_ms) {
  // Example with before 10000, after 10200 and 5 seconds elapsed: the latest start is 10200 - 5000
  // = 5200. As ps shows whole seconds, almost 6 may have passed, so the earliest start is 10000 -
  // 6000 = 4000.
  std::uint64_t elapsed_ms = 0;
  bool elapsed_overflow = __builtin_mul_overflow(elapsed, std::uint64_t{1000}, &elapsed_ms);
  // An elapsed time that overflows or reaches back past the epoch gives a start of 0 instead of
  // wrapping around.
  std::uint64_t start = (elapsed_overflow || elapsed_ms > after_ms) ? 0 : after_ms - elapsed_ms;
  std::uint64_t latest = start;
  std::uint64_t earliest = 0;
  std::uint64_t widened = 0;
  // Saturating arithmetic can deliver the maximum as elapsed. Adding 1 would wrap that to 0 and
  // put the earliest start at before_ms, hence the first test.
  if (elapsed != u64_max && !__builtin_mul_overflow(elapsed + 1, std::uint64_t{1000}, &widened) &&
      widened <= before_ms) {
    earliest = before_ms - widened;
  }
  // If the clock was set back between the two readings, latest can fall below earliest. No window
  // is stored then, but the row and its parent are still recorded.
  if (latest >= earliest) obs.start_windows[head.pid] = StartWindow{earliest, latest};
  obs.parents[head.pid] = head.ppid;
  obs.rows.push_back(make_row(head.pid, start, command));
}

}  // namespace

std::uint64_t unix_time_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view first_command_token(std::string_view command) {
  auto field = take_unix_ps_field(command);
  return field ? field->first : std::string_view{};
}

// Splits off the first field and returns it with the rest, whose leading white space is already
// gone, so that calls can be chained. The rest may be empty; blank text gives nothing.
std::optional<std::pair<std::string_view, std::string_view>> take_unix_ps_field(std::string_view text) {
  text = text::trim_start(text);
  std::size_t end = 0;
  while (end < text.size() && white_space_at(text.substr(end)) == 0) {
    char32_t c = 0;
    std::size_t n = text::decode_one(text.substr(end), &c);
    // The scan moves by whole characters so that white space of several bytes is recognised at its
    // start. An undecodable byte counts as one, which keeps the loop moving.
    end += n == 0 ? 1 : n;
  }
  if (end == 0) return std::nullopt;
  return std::pair{text.substr(0, end), text::trim_start(text.substr(end))};
}

// Reads an optional day count before "-", then hours, minutes and seconds, or just minutes and
// seconds. 2-03:04:05 gives 10800 + 240 + 5 = 11045 for the clock plus 172800 for the days, 183845
// in all; 04:05 gives 245.
std::optional<std::uint64_t> parse_ps_elapsed_seconds(std::string_view text) {
  text = text::trim(text);
  std::uint64_t days = 0;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto parsed = text::parse_decimal<std::uint64_t>(text::trim(text.substr(0, dash)), text::PlusSign::accepted);
    if (!parsed) return std::nullopt;
    days = *parsed;
    text = text.substr(dash + 1);
  }
  std::vector<std::uint64_t> parts;
  for (;;) {
    std::size_t colon = text.find(':');
    auto part = text::parse_decimal<std::uint64_t>(text::trim(text.substr(0, colon)), text::PlusSign::accepted);
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (colon == std::string_view::npos) break;
    text = text.substr(colon + 1);
  }
  std::uint64_t clock = 0;
  if (parts.size() == 3) {
    clock = numeric::saturating_add(
        numeric::saturating_add(numeric::saturating_mul(parts[0], 3600), numeric::saturating_mul(parts[1], 60)),
        parts[2]);
  } else if (parts.size() == 2) {
    clock = numeric::saturating_add(numeric::saturating_mul(parts[0], 60), parts[1]);
  } else {
    // A single number or more than three parts is refused, and the callers then drop the line.
    return std::nullopt;
  }
  // Oversized values stop at the maximum instead of wrapping to a small number; add_elapsed_row
  // turns that maximum into a start of 0.
  return numeric::saturating_add(clock, numeric::saturating_mul(days, 86400));
}

// Digits after the first decimal are cut off, not rounded: 12.39% gives 123. A whole number such
// as 7 gives 70.
std::optional<std::uint32_t> parse_percent_tenths(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && text.back() == '%') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::size_t dot = text.find('.');
  auto integer = text::parse_decimal<std::uint32_t>(text::trim(text.substr(0, dot)), text::PlusSign::accepted);
  if (!integer) return std::nullopt;
  std::uint32_t tenths = 0;
  if (dot != std::string_view::npos) {
    std::string_view fraction = text::trim(text.substr(dot + 1));
    if (!fraction.empty() && fraction.front() >= '0' && fraction.front() <= '9') {
      tenths = static_cast<std::uint32_t>(fraction.front() - '0');
    }
  }
  // The product is formed in 64 bits, since ten times a large 32-bit value would wrap; the result
  // is then capped at the 32-bit maximum.
  std::uint64_t value = std::uint64_t{*integer} * 10 + tenths;
  return value > u32_max ? u32_max : static_cast<std::uint32_t>(value);
}

ProcessObservation parse_unix_ps_observation_with_elapsed(std::string_view text, std::uint64_t before_ms,
                                                          std::uint64_t after_ms) {
  ProcessObservation obs;
  for (std::string_view line : listing_lines(text)) {
    auto head = take_pid_and_parent(line);
    if (!head) continue;
    auto etime = take_unix_ps_field(head->rest);
    if (!etime) continue;
    auto elapsed = parse_ps_elapsed_seconds(etime->first);
    std::string_view command = text::trim(etime->second);
    // This is tested before anything is stored, so a refused line leaves no parent or window
    // behind.
    if (!elapsed || command.empty()) continue;
    add_elapsed_row(obs, *head, *elapsed, command, before_ms, after_ms);
  }
  return obs;
}

ResourceObservation parse_unix_ps_observation_with_elapsed_and_resource_usage(std::string_view text,
                                                                              std::uint64_t before_ms,
                                                                              std::uint64_t after_ms) {
  ResourceObservation result;
  for (std::string_view line : listing_lines(text)) {
    auto head = take_pid_and_parent(line);
    if (!head) continue;
    std::array<std::string_view, 4> fields{};  // etime, %cpu, %mem, rss
    std::string_view rest = head->rest;
    // The break below leaves only the loop over the fields; this flag carries the failure out so
    // that the whole line is skipped.
    bool complete = true;
    for (auto& field : fields) {
      auto taken = take_unix_ps_field(rest);
      if (!taken) {
        complete = false;
        break;
      }
      field = taken->first;
      rest = taken->second;
    }
    if (!complete) continue;
    auto elapsed = parse_ps_elapsed_seconds(fields[0]);
    std::string_view command = text::trim(rest);
    if (!elapsed || command.empty()) continue;
    ProcessResourceUsage usage;
    // An unreadable usage column does not cost the row, unlike an unreadable elapsed time.
    usage.cpu_tenths_percent = parse_percent_tenths(fields[1]);
    usage.memory_tenths_percent = parse_percent_tenths(fields[2]);
    // The column is taken as units of 1024 bytes: 2048 becomes 2097152.
    if (auto kib = text::parse_decimal<std::uint64_t>(fields[3], text::PlusSign::accepted))
      usage.memory_bytes = numeric::saturating_mul(*kib, 1024);
    add_elapsed_row(result.observation, *head, *elapsed, command, before_ms, after_ms);
    result.usage[head->pid] = usage;
  }
  return result;
}

ProcessObservation parse_unix_ps_observation_without_start_time(std::string_view text) {
  ProcessObservation obs;
  for (std::string_view line : listing_lines(text)) {
    auto head = take_pid_and_parent(line);
    if (!head) continue;
    std::string_view command = text::trim(head->rest);
    if (command.empty()) continue;
    obs.parents[head->pid] = head->ppid;
    // The start is left empty, which keeps "unknown" apart from the 0 that add_elapsed_row stores
    // for a start out of range.
    obs.rows.push_back(make_row(head->pid, std::nullopt, command));
  }
  return obs;
}

}  // namespace velmora::process_scan
