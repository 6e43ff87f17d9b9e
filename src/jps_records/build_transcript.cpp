/*
 * Collects compiler diagnostics and captured process output and renders them as one size-limited
 * text. Diagnostic lines are split by severity: errors go to their own store, which keeps the
 * earliest and the latest, and the rest fills the transcript until it is full. Rendering puts the
 * summary lines and errors first and the stderr sections last, and gives the transcript and
 * builder stdout between them whatever room remains. Cuts are moved to UTF-8 character boundaries,
 * so valid text is not split inside a character.
 */
#include "jps_records/build_transcript.hpp"

#include <fmt/format.h>

#include <vector>

#include "text/text.hpp"

namespace velmora::headless_jps {

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Moves a cut down so that a split character is left out of the head: in "aé" (61 C3 A9) a cut at
// 2 becomes 1. A cut at the end of the text stays.
std::size_t back_to_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && continuation(static_cast<unsigned char>(text[at]))) --at;
  return at;
}

// The counterpart for a tail's start: in "aé" a start at 2 becomes 3, dropping the split
// character. The result can only shorten the tail.
std::size_t forward_to_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && continuation(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

constexpr std::string_view kErrorsHeader = "\n--- JPS compiler errors (captured) ---\n";
constexpr std::string_view kStdoutHeader = "\n--- BuildMain stdout (captured) ---\n";
constexpr std::string_view kSummaryPrefix = "Velmora JPS delta: ";
constexpr std::string_view kRescanPrefix = "Velmora JPS rescan diagnostic: ";

std::string stderr_section(std::string_view name, std::string_view text) {
  if (text.empty()) return {};
  std::string section = fmt::format("\n--- {} stderr (captured) ---\n", name);
  const std::size_t header = section.size();
  // The header's length comes off the limit, so header and text share one allowance.
  build_transcript::append_bounded(section, text, build_transcript::kStderrSectionLimit - header);
  return section;
}

// The end of the text within `room`, its head dropped behind the truncation marker.
void append_tail_within(std::string& out, std::string_view text, std::size_t room) {
  if (text.size() <= room) {
    out.append(text);
    return;
  }
  const std::size_t marker = build_transcript::kTruncationMarker.size();
  // The marker is paid for out of the room. When the room is no larger than the marker, no text is
  // kept and the marker stands alone.
  const std::size_t keep = room > marker ? room - marker : 0;
  const std::size_t start = forward_to_boundary(text, text.size() - keep);
  out.append(build_transcript::kTruncationMarker);
  out.append(text.substr(start));
}

bool is_error_severity(std::string_view severity) {
  return severity == "ERROR" || severity == "INTERNAL_BUILDER_ERROR";
}

// Moves one line with `prefix` from the start of `from` into `to`, when it fits the line limit.
bool move_summary_line(std::string& from, std::string& to, std::string_view prefix) {
  if (!from.starts_with(prefix)) return false;
  const std::size_t newline = from.find('\n');
  // The newline counts towards the limit. A line that is too long or unterminated stays in the
  // transcript as ordinary text.
  if (newline == std::string::npos || newline + 1 > build_transcript::kSummaryLineLimit) return false;
  to.append(from, 0, newline + 1);
  from.erase(0, newline + 1);
  return true;
}

}  // namespace

void truncate_broker_build_diagnostic(std::string& text) {
  if (text.size() <= kBrokerDiagnosticLimit) return;
  const std::size_t room = kBrokerDiagnosticLimit - kResponseTruncationMarker.size();
  std::size_t head = room / 2;
  while (head > 0 && continuation(static_cast<unsigned char>(text[head]))) --head;
  // Computed after head has moved back, so the bytes head gave up go to the tail: with a room of
  // 101, head starts at 50, and if it drops to 48 the tail may take 53.
  std::size_t tail = text.size() - (room - head);
  while (tail < text.size() && continuation(static_cast<unsigned char>(text[tail]))) ++tail;
  std::string out;
  out.reserve(head + kResponseTruncationMarker.size() + (text.size() - tail));
  out.append(text, 0, head);
  out.append(kResponseTruncationMarker);
  out.append(text, tail, std::string::npos);
  text = std::move(out);
}

void build_transcript::append_bounded(std::string& out, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    out.append(text);
    return;
  }
  const std::size_t budget = limit >= kTruncationMarker.size() ? limit - kTruncationMarker.size() : 0;
  // A quarter of the budget goes to the head and the rest to the tail, so the end of a long text
  // is favoured: a budget of 1000 gives 250 and 750.
  const std::size_t head = back_to_boundary(text, budget >= 4 ? budget / 4 : 0);
  const std::size_t tail = forward_to_boundary(text, text.size() - (budget - head));
  out.append(text.substr(0, head));
  out.append(kTruncationMarker);
  out.append(text.substr(tail));
}

void BuildDiagnostics::push_str(std::string_view text) {
  const std::size_t room = transcript.size() < build_transcript::kTranscriptLimit
                               ? build_transcript::kTranscriptLimit - transcript.size()
                               : 0;
  std::size_t n = std::min(room, text.size());
  // May leave a few bytes of room unused, which a later, shorter text can still fill.
  n = back_to_boundary(text, n);
  transcript.append(text.substr(0, n));
}

void BuildDiagnostics::append(std::string_view severity, std::string_view text) {
  if (!is_error_severity(severity)) {
    push_str(text);
    return;
  }
  std::string entry;
  build_transcript::append_bounded(entry, text, build_transcript::kErrorDiagnosticLimit);
  // Once overflowed is set the head takes nothing more, even an entry that would fit; otherwise a
  // later error would be rendered ahead of earlier ones in the tail.
  if (!errors.overflowed && errors.head.size() + entry.size() <= build_transcript::kErrorStoreLimit) {
    errors.head += entry;
    return;
  }
  errors.overflowed = true;
  std::size_t total = errors.tail_bytes + entry.size();
  // Drops the oldest tail entries until the new one fits: with a limit of 100, a tail of 90 and an
  // entry of 20, dropping a front entry of 30 leaves 80. The loop relies on a single entry never
  // exceeding the store limit, or it would reach an empty tail.
  while (total > build_transcript::kErrorStoreLimit) {
    total -= errors.tail.front().size();
    errors.tail.pop_front();
    if (errors.omitted != UINT64_MAX) ++errors.omitted;
  }
  errors.tail_bytes = total;
  errors.tail.push_back(std::move(entry));
}

void append_diagnostic(BuildDiagnostics& diagnostics, request_memory_failure::RequestMemoryFailure& memory_failure,
                       std::string_view line) {
  // Runs before the checks below, so the memory failure tracker also sees lines that are then
  // dropped.
  memory_failure.diagnostic(line);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 7) return;
  const std::string_view kind = fields[2];
  // A full transcript would take nothing more, so the decoding is skipped. Errors go on, since
  // they have their own store.
  if (!is_error_severity(kind) && diagnostics.transcript.size() >= build_transcript::kTranscriptLimit) return;
  const std::string path = request_memory_failure::decode_text(fields[5]).value_or("");
  const std::string message = request_memory_failure::decode_text(fields[6]).value_or("undecodable JPS diagnostic");
  const std::string text = path.empty() ? fmt::format("{}: {}\n", kind, message)
                                        : fmt::format("{}:{}:{}: {}: {}\n", path, fields[3], fields[4], kind, message);
  diagnostics.append(kind, text);
}

std::string take_bounded_build_summary(std::string& transcript) {
  std::string summary;
  // The rescan line is taken only directly after a delta line. Both are removed from the
  // transcript, so render does not print them twice.
  if (move_summary_line(transcript, summary, kSummaryPrefix)) move_summary_line(transcript, summary, kRescanPrefix);
  return summary;
}

std::string build_transcript::render(BuildDiagnostics diagnostics, std::string_view builder_stdout,
                                     std::string_view builder_stderr, std::string_view controller_stderr) {
  std::string out = take_bounded_build_summary(diagnostics.transcript);
  const auto& errors = diagnostics.errors;
  if (!errors.head.empty() || !errors.tail.empty()) {
    out += kErrorsHeader;
    out += errors.head;
    if (errors.omitted != 0) out += fmt::format("\n[... {} compiler error diagnostics omitted ...]\n", errors.omitted);
    for (const auto& entry : errors.tail) out += entry;
  }
  const std::string builder = stderr_section("BuildMain", builder_stderr);
  const std::string controller = stderr_section("Controller", controller_stderr);
  std::string body = std::move(diagnostics.transcript);
  body.append(builder_stdout);
  // The stderr sections are built before the body so that their sizes can be reserved. The body
  // gives way first and loses its beginning, so the end of the builder's stdout lasts longest.
  const std::size_t used = out.size() + builder.size() + controller.size();
  append_tail_within(out, body, used < kTranscriptLimit ? kTranscriptLimit - used : 0);
  out += builder;
  out += controller;
  return out;
}

std::string bounded_output(const CompilerOutputTails& tails, BuildDiagnostics diagnostics) {
  return build_transcript::render(std::move(diagnostics), tails.builder_stdout.text(), tails.builder_stderr.text(),
                                  tails.controller_stderr.text());
}

std::string bounded_output(const CompilerOutputTails& tails, std::string summary) {
  return bounded_output(tails, BuildDiagnostics(std::move(summary)));
}

std::string PreparationDiagnostics::render_failure(std::string_view reason) const {
  // A capture that was not made reads as empty text, which leaves its section out, header
  // included.
  const auto text_of = [](const std::optional<TailCapture>& tail) { return tail ? tail->text() : std::string(); };
  std::string out;
  build_transcript::append_bounded(out, reason, 16'384);
  const std::string builder = stderr_section("BuildMain", text_of(builder_stderr));
  const std::string controller = stderr_section("Controller", text_of(controller_stderr));
  const std::string stdout_text = text_of(builder_stdout);
  if (!stdout_text.empty()) {
    out += kStdoutHeader;
    const std::size_t used = out.size() + builder.size() + controller.size();
    append_tail_within(out, stdout_text,
                       used < build_transcript::kTranscriptLimit ? build_transcript::kTranscriptLimit - used : 0);
  }
  out += builder;
  out += controller;
  return out;
}

bool terminal_status_is_success(std::string_view status, bool errors_accepted) {
  if (status == "SUCCESS" || status == "UP_TO_DATE") return true;
  // Only this status depends on the caller; a status not listed here, including an unknown one, is
  // no success.
  if (status == "ERRORS") return errors_accepted;
  return false;
}

}  // namespace velmora::headless_jps
