#pragma once
// The text a build outcome carries: the summary lines, the compiler's error diagnostics (first
// ones kept, last ones kept, the middle counted), the running transcript, the builder's output
// and the children's error output, each cut to its bound with a mark. Also the cut applied to a
// build outcome's text when a broker response would not fit its line: head and tail around a
// marker line, at most 262,144 bytes in all, cut at UTF-8 boundaries.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "jps_records/request_memory_failure.hpp"
#include "jps_records/tail_capture.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kResponseTruncationMarker =
    "\n[Velmora truncated broker diagnostic to fit response limit]\n";
inline constexpr std::size_t kBrokerDiagnosticLimit = 262'144;

void truncate_broker_build_diagnostic(std::string& text);

namespace build_transcript {

inline constexpr std::string_view kTruncationMarker = "\n[... captured output truncated ...]\n";
inline constexpr std::size_t kTranscriptLimit = 2'097'152;
inline constexpr std::size_t kErrorDiagnosticLimit = 8'192;
inline constexpr std::size_t kErrorStoreLimit = 24'576;
inline constexpr std::size_t kStderrSectionLimit = 16'384;
inline constexpr std::size_t kSummaryLineLimit = 512;

// Appends the text whole, or its head and tail around the truncation marker within `limit`.
void append_bounded(std::string& out, std::string_view text, std::size_t limit);

}  // namespace build_transcript

struct ErrorDiagnostics {
  std::string head;
  std::deque<std::string> tail;
  std::size_t tail_bytes = 0;
  std::uint64_t omitted = 0;
  bool overflowed = false;
};

// The transcript of one build request.
struct BuildDiagnostics {
  std::string transcript;
  ErrorDiagnostics errors;

  BuildDiagnostics() = default;
  explicit BuildDiagnostics(std::string text) : transcript(std::move(text)) {}
  // One diagnostic: "ERROR" and "INTERNAL_BUILDER_ERROR" go to the error store, the rest to the
  // transcript.
  void append(std::string_view severity, std::string_view text);
  // Appends to the transcript within its limit; what does not fit is dropped.
  void push_str(std::string_view text);
};

// A "VLJPS\tDIAGNOSTIC\t" line of the controller, after the memory-failure record saw it.
void append_diagnostic(BuildDiagnostics& diagnostics, request_memory_failure::RequestMemoryFailure& memory_failure,
                       std::string_view line);
// Moves the summary lines from the start of the transcript.
std::string take_bounded_build_summary(std::string& transcript);

namespace build_transcript {
std::string render(BuildDiagnostics diagnostics, std::string_view builder_stdout, std::string_view builder_stderr,
                   std::string_view controller_stderr);
}  // namespace build_transcript

// The three tails of a compiler, rendered with a transcript.
struct CompilerOutputTails {
  TailCapture controller_stderr;
  TailCapture builder_stdout;
  TailCapture builder_stderr;
};
std::string bounded_output(const CompilerOutputTails& tails, BuildDiagnostics diagnostics);
std::string bounded_output(const CompilerOutputTails& tails, std::string summary);

// The children's output of a failed preparation.
struct PreparationDiagnostics {
  std::optional<TailCapture> controller_stderr;
  std::optional<TailCapture> builder_stdout;
  std::optional<TailCapture> builder_stderr;

  std::string render_failure(std::string_view reason) const;
};

// "SUCCESS" and "UP_TO_DATE"; "ERRORS" only when errors are accepted.
bool terminal_status_is_success(std::string_view status, bool errors_accepted);

}  // namespace velmora::headless_jps
