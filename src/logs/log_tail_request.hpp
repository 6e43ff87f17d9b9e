#pragma once
// One watch of a Zedorizid server log: which project and Application, the patterns that mark
// the server ready or failing, explicit log locations that override the automatic search, and
// the timing of the tail. Also the stop flag the startup monitor uses to end a running tail,
// and the compilation of pattern texts.
//
// Plain values; the request is moved into the watch that uses it. The stop signal is shared
// between threads (one atomic flag behind a shared pointer).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "logs/app_owned_log.hpp"

namespace velmora::logs {

inline constexpr std::string_view kDefaultReadyPattern =
    R"(INFO Server\.RunLevel(?: \{[^{}\r\n]*\})? \*\*\*\*\* PolicyCenter ready \*\*\*\*\*)";

inline constexpr std::string_view kDefaultErrorPatterns[] = {
    R"(\bERROR\b)",
    "Exception",
    "Address already in use",
    R"(INFO Server\.RunLevel(?: \{[^{}\r\n]*\})? \*\*\*\*\* PolicyCenter unable to start \*\*\*\*\*)",
    R"(Server\.RunLevel.*An exception was thrown while starting a component\. Setting runlevel to shutdown)",
};

struct LogTailRequest {
  std::optional<AppOwnedLogIdentity> expected_log_identity;
  std::filesystem::path project_root;
  std::string application_name;
  std::vector<std::string> ready_patterns;
  std::vector<std::string> error_patterns;
  std::vector<std::filesystem::path> log_paths;
  std::vector<std::string> log_globs;
  std::chrono::milliseconds poll_interval{500};
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t recent_line_limit = 20;
  bool follow = true;
  bool include_ide_logs = true;
  bool wait_for_log = false;
  bool read_from_start = false;

  // The built-in patterns, no overrides, a 500 ms poll, no time limit, 20 recent lines.
  static LogTailRequest create(std::filesystem::path project_root, std::string application_name);

  // Replaces both override lists (the previous ones are dropped, not merged).
  LogTailRequest&& with_log_overrides(std::vector<std::filesystem::path> paths, std::vector<std::string> globs) &&;
  LogTailRequest& with_log_overrides(std::vector<std::filesystem::path> paths, std::vector<std::string> globs) &;
};

// Set once (to true) by whoever ends a startup tail; every clone sees the same flag.
class StartupLogStopSignal {
 public:
  StartupLogStopSignal() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // Acquire ordering: what was written before the flag was set is visible to the reader.
  bool is_stopped() const noexcept { return flag_->load(std::memory_order_acquire); }
  void stop() const noexcept { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A case-insensitive, unanchored line pattern. Copies share one compiled program; searching
// is thread-safe and linear in the line's length.
class LogPattern {
 public:
  // True when the pattern matches anywhere in the line (the line is valid UTF-8).
  bool search(std::string_view line) const;

  struct Program;
  explicit LogPattern(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

 private:
  std::shared_ptr<const Program> program_;
};

// Compiles every text in order; the first text that does not compile fails the whole list
// with a Regex error carrying the engine's description. Word boundaries, \w, \d and \s follow
// Unicode (the engine's own classes know only ASCII, so they are spelled out here); a \b is
// exact where the pattern fixes the character on one side of it (the start or end of the
// pattern, or an ASCII literal) and otherwise keeps the ASCII rule.
Result<std::vector<LogPattern>> compile_patterns(const std::vector<std::string>& texts);

// The pattern text as handed to the engine after the Unicode classes are spelled out.
std::string unicode_log_pattern(std::string_view text);

}  // namespace velmora::logs
