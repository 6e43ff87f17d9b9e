#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "cli/print_json.hpp"
#include "error/io_error.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::cli {
namespace {

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

// 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool blank(std::string_view text) { return text::trim(text).empty(); }

}  // namespace

void write_stdout(std::string_view bytes) {
  std::lock_guard lock(output_mutex());
  if (const int error = write_all(STDOUT_FILENO, bytes); error != 0) {
    const std::string message =
        "Velmora: failed to write to standard output: " + IoError::from_errno(error).text() + "\n";
    (void)write_all(STDERR_FILENO, message);
    std::_Exit(1);
  }
}

void write_stderr(std::string_view bytes) noexcept {
  std::lock_guard lock(output_mutex());
  (void)write_all(STDERR_FILENO, bytes);
}

Result<std::string> render_json(const nlohmann::ordered_json& document, bool pretty) {
  std::string text;
  text.reserve(128);
  try {
    text = document.dump(pretty ? 2 : -1);
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
  text += '\n';
  return text;
}

void print_log_tail_result(const LogTailLines& result) {
  std::string out = "Log: " + paths::display(result.log_path) + "\n";
  if (result.server_ready) {
    out += "Status: server_ready\n";
  } else if (result.startup_failed) {
    out += "Status: startup_failed\n";
  } else if (result.timed_out) {
    out += "Status: timeout\n";
  } else {
    out += "Status: no_match\n";
  }
  if (result.matched_line) {
    out += "Matched: " + *result.matched_line + "\n";
    if (result.event_type && result.level) {
      out += "Event: " + *result.event_type + "\n";
      out += "Level: " + *result.level + "\n";
    }
  }
  if (!result.context_lines.empty()) {
    out += "Context:\n";
    for (const auto& line : result.context_lines) out += line + "\n";
  }
  write_stdout(out);
}

void print_receive_summary(const ReceiveSummaryLines& summary) {
  std::string out = "processed=" + std::to_string(summary.processed) + "\n";
  for (const auto& path : summary.deployed) out += "deployed=" + paths::display(path) + "\n";
  for (const auto& entry : summary.skipped) out += "skipped=" + entry + "\n";
  write_stdout(out);
}

void print_process_output(std::string_view stdout_text, std::string_view stderr_text) {
  if (!blank(stdout_text)) write_stdout(std::string(stdout_text) + "\n");
  if (!blank(stderr_text)) write_stderr(std::string(stderr_text) + "\n");
}

}  // namespace velmora::cli
