#pragma once
// How a successful run's result leaves the engine on standard output.
//
// Every write is one write of the whole text, under a process-wide lock, so a line is never
// split by another writer. A write to standard output that fails (a closed pipe: SIGPIPE is
// ignored) ends the process at once with a message on standard error and exit status 1; it
// never becomes an engine error and nothing more is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

// Writes bytes to standard output (or ends the process as above).
void write_stdout(std::string_view bytes);
// Writes bytes to standard error; failures are ignored (there is nowhere left to report them).
void write_stderr(std::string_view bytes) noexcept;

// The fields of a log tail result that its text form reads.
struct LogTailLines {
  std::filesystem::path log_path{};
  std::vector<std::string> context_lines{};
  std::optional<std::string> matched_line{};
  bool server_ready = false;
  bool startup_failed = false;
  bool timed_out = false;
  // The matched line's classification, when the classifier recognised it: the event type's
  // wire name and "info", "warning" or "error".
  std::optional<std::string> event_type{};
  std::optional<std::string> level{};
};
void print_log_tail_result(const LogTailLines& result);

// The fields of a transfer receive summary that its text form reads.
struct ReceiveSummaryLines {
  std::uint64_t processed = 0;
  std::vector<std::filesystem::path> deployed;
  std::vector<std::string> skipped;
};
void print_receive_summary(const ReceiveSummaryLines& summary);

// A captured process output passed through: each stream written (with one line feed added)
// only when it is not blank.
void print_process_output(std::string_view stdout_text, std::string_view stderr_text);

// A path's display form: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace velmora::cli
