/*
 * Turns what the startup and build watchers saw into MonitoringEvent values, and reads a project's
 * git branch from its .git files. Every event starts in base_event, mostly by way of startup_event
 * or build_event, which fix the source; the public builders then add the log path and the details.
 * The functions that compose details from log lines redact first and cut second, because a cut
 * could split a secret or path so that it is no longer recognised. AppOwnedBuildLifecyclePublisher
 * builds its events the same way and hands them to publish_event.
 */
#include "monitoring/event_builders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "monitoring/event_details.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

using bridge::EventLevel;
using bridge::MonitoringEventType;

// In characters, with the "Line: " prefix counted. It keeps one very long matched line from using
// up the room for the context block.
constexpr std::size_t kStoppedLineLimit = 1000;
constexpr std::size_t kGitFileLimit = 64 * 1024;

// Characters as truncate_details counts them: each well-formed character, and each byte that
// does not begin one, is one.
std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    const auto length = text::decode_one(s, nullptr);
    // A length of 0 must still advance by one byte, or a malformed byte would keep the loop
    // running forever.
    s.remove_prefix(length == 0 ? 1 : length);
    ++count;
  }
  return count;
}

// The separator goes between items only, and an empty item still gets its separators: {"a", "",
// "b"} with "\n" gives "a\n\nb". startup_error_details relies on this for its blank line.
std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

// Fills the fields that all events here share. log_path and details are left as MonitoringEvent
// initialises them, so a builder that has a log file or details must set them afterwards.
MonitoringEvent base_event(std::string_view source, const std::filesystem::path& root, const std::string& application,
                           const std::optional<std::string>& project_name,
                           const std::optional<std::string>& correlation_id, std::string message, EventLevel level,
                           MonitoringEventType type) {
  MonitoringEvent event;
  event.source = std::string(source);
  event.message = std::move(message);
  event.project_name = project_name;
  event.project_root = paths::display(root);
  event.application_name = application;
  event.correlation_id = correlation_id;
  event.level = level;
  event.event_type = type;
  return event;
}

MonitoringEvent startup_event(const StartupMonitorRequest& request, std::string message, EventLevel level,
                              MonitoringEventType type) {
  return base_event(kStartupMonitorSource, request.project_root, request.application_name, request.project_name,
                    request.correlation_id, std::move(message), level, type);
}

// For builds watched through a log file, hence the required path. The publisher below has no log
// path to give, so it calls base_event with the same source.
MonitoringEvent build_event(const StartupMonitorRequest& request, std::string message, EventLevel level,
                            MonitoringEventType type, const std::filesystem::path& log_path) {
  auto event = base_event(kIdeBuildMonitorSource, request.project_root, request.application_name, request.project_name,
                          request.correlation_id, std::move(message), level, type);
  event.log_path = paths::display(log_path);
  return event;
}

// A small regular file's text; nothing for anything else (a FIFO, a device, a huge or non-UTF-8
// file), so a lookup that is only decoration never blocks or fails.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. The type is
  // then checked on the open descriptor, so the check holds for the very file that is read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = platform::read_descriptor_bytes(fd.get(), kGitFileLimit);
  // A result longer than the limit is refused as a whole, not cut, so a caller never parses the
  // first part of a larger file.
  if (!bytes || bytes->size() > kGitFileLimit || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

MonitoringEvent startup_started_event(const StartupMonitorRequest& request) {
  return startup_event(request, "Zedorizid startup monitoring started", EventLevel::Info,
                       MonitoringEventType::StartupStarted);
}

// The message and details are stored as passed, with no redaction or cut here;
// startup_error_details returns text that has been through both. Without a result the event has no
// log path.
MonitoringEvent startup_failed_event(const StartupMonitorRequest& request,
                                     const std::optional<logs::LogTailResult>& result, std::string message,
                                     std::optional<std::string> details) {
  auto event = startup_event(request, std::move(message), EventLevel::Error, MonitoringEventType::StartupFailed);
  if (result) event.log_path = paths::display(result->path);
  event.details = std::move(details);
  return event;
}

MonitoringEvent server_ready_event(const StartupMonitorRequest& request, const logs::LogTailResult& result) {
  auto event = startup_event(request, "Zedorizid server is ready", EventLevel::Info, MonitoringEventType::ServerReady);
  event.log_path = paths::display(result.path);
  event.details = result.matched_line;
  return event;
}

// Composes the details in three parts: the PID sentence, then the matched line, then the context
// block. Each part gets only the room that the earlier ones left, so the whole stays within
// kEventDetailsLimit characters. The log path is taken from any result, the excerpts only from one
// marked as failed.
MonitoringEvent server_stopped_event(const StartupMonitorRequest& request, std::uint32_t pid,
                                     const std::optional<logs::LogTailResult>& result) {
  auto event = startup_event(request, "Zedorizid server process stopped before readiness", EventLevel::Error,
                             MonitoringEventType::ServerStopped);
  std::string details = fmt::format("PID {} exited or disappeared", pid);
  if (result) {
    event.log_path = paths::display(result->path);
    if (result->failed) {
      if (result->matched_line && !text::trim(*result->matched_line).empty()) {
        const auto line = safe_monitoring_details(fmt::format("Line: {}", *result->matched_line));
        const auto n = char_count(details);
        // The 1 is the newline added below. For PID 1234 the first sentence has 30 characters, so
        // k is min(1000, 3500 - 1 - 30) = 1000. The test on n keeps the unsigned subtraction from
        // wrapping round.
        const auto k = n < kEventDetailsLimit ? std::min(kStoppedLineLimit, kEventDetailsLimit - 1 - n) : 0;
        details += "\n";
        details += truncate_details(line, k);
      }
      if (!result->context.empty()) {
        const auto block = safe_monitoring_details(
            fmt::format("--- last {} lines ---\n{}", result->context.size(), join(result->context, "\n")));
        const auto n = char_count(details);
        const auto r = n >= kEventDetailsLimit ? 0 : kEventDetailsLimit - n;
        // The blank line takes two characters, so the block is added only if at least one of its
        // own fits. After 30 + 1 + 1000 characters r is 2469, the block gets 2467, and the total
        // is exactly 3500.
        if (r > 2) {
          details += "\n\n";
          details += truncate_details(block, r - 2);
        }
      }
    }
  }
  event.details = std::move(details);
  return event;
}

std::string startup_error_details(const logs::LogTailResult& result) {
  std::vector<std::string> parts;
  if (result.matched_line && !result.matched_line->empty()) {
    parts.push_back(fmt::format("Line: {}", *result.matched_line));
    // The empty part becomes the blank line between the matched line and the context header once
    // the parts are joined. Without context it is left out, so the text does not end in a newline.
    if (!result.context.empty()) parts.emplace_back();
  }
  if (!result.context.empty()) {
    parts.push_back(fmt::format("--- last {} lines ---", result.context.size()));
    parts.push_back(join(result.context, "\n"));
  }
  // The parts are redacted as one text and cut last, so the limit applies to what is sent, after
  // replacements have changed its length.
  return truncate_details(safe_monitoring_details(join(parts, "\n")), kEventDetailsLimit);
}

MonitoringEvent build_started_event(const StartupMonitorRequest& request, const IdeBuildStartedSignal& signal) {
  return build_event(request, "Zedorizid build started", EventLevel::Info, MonitoringEventType::BuildStarted,
                     signal.log_path);
}

MonitoringEvent build_completed_event(const StartupMonitorRequest& request, const IdeBuildWatchResult& result) {
  return build_event(request, "Zedorizid build completed", EventLevel::Info, MonitoringEventType::BuildCompleted,
                     result.log_path);
}

// Like startup_failed_event, this stores the details unchanged; build_failure_details composes a
// redacted and bounded text for them.
MonitoringEvent build_failed_event(const StartupMonitorRequest& request, const IdeBuildWatchResult& result,
                                   std::optional<std::string> details) {
  auto event = build_event(request, "Zedorizid build failed", EventLevel::Error, MonitoringEventType::BuildFailed,
                           result.log_path);
  event.details = std::move(details);
  return event;
}

// Picks the details by strength of evidence: the cancel click marker, then any other nonempty
// cancellation text, then the helper processes that vanished. Only the click marker lets the
// message name the user; the other cases say that the build stopped before completion.
MonitoringEvent build_stopped_event(const StartupMonitorRequest& request, const IdeBuildWatchResult& result) {
  const bool clicked = result.cancellation == kIdeaBuildCancelClickMarker;
  auto event = build_event(
      request, clicked ? "Zedorizid IDE build cancelled by user" : "Zedorizid IDE build stopped before completion",
      EventLevel::Warning, MonitoringEventType::BuildStopped, result.log_path);
  if (clicked) {
    event.details = "IDEA CompilerTask Cancel button was clicked by the user";
  } else if (result.cancellation && !result.cancellation->empty()) {
    event.details =
        fmt::format("IDEA/JPS reported build cancellation ({}); the initiator was not proven", *result.cancellation);
  } else if (!result.helper_pids.empty()) {
    // Works on a copy, as the result is const. std::unique drops only neighbouring duplicates, so
    // the sort must come first: 42, 7, 42 becomes "7, 42".
    auto pids = result.helper_pids;
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    event.details = fmt::format("IDE build helper PID(s) {} disappeared before IDEA wrote the build-finished marker",
                                fmt::join(pids, ", "));
  } else {
    event.details = "IDE build helper disappeared before IDEA wrote the build-finished marker";
  }
  return event;
}

std::string build_failure_details(const IdeBuildWatchResult& result) {
  auto errors = result.errors;
  // Sorting makes the text independent of the order in which the errors were collected, so the
  // same set of errors gives the same details. When the text is too long, the errors that sort
  // last are lost.
  std::stable_sort(errors.begin(), errors.end());
  return truncate_details(safe_monitoring_details(join(errors, "\n")), kEventDetailsLimit);
}

std::string safe_build_failure_details() { return "build command failed; check local command output"; }

// Uses the same source as the log watchers, so a build run by the engine and one seen in a log
// carry the same source value.
MonitoringEvent AppOwnedBuildLifecyclePublisher::event(MonitoringEventType event_type, EventLevel level,
                                                       std::string_view message,
                                                       std::optional<std::string> details) const {
  auto built = base_event(kIdeBuildMonitorSource, project_root, application_name, project_name, correlation_id,
                          std::string(message), level, event_type);
  built.details = std::move(details);
  return built;
}

Status AppOwnedBuildLifecyclePublisher::publish_started() const {
  return publish_event(
      event_sink, event(MonitoringEventType::BuildStarted, EventLevel::Info, "Zedorizid build started", std::nullopt));
}

Status AppOwnedBuildLifecyclePublisher::publish_failed() const {
  std::optional<std::string> details;
  // Even with detailed_push the details are a fixed sentence, so no command output enters the
  // event. Without it the event has no details at all.
  if (detailed_push) details = safe_build_failure_details();
  return publish_event(event_sink, event(MonitoringEventType::BuildFailed, EventLevel::Error, "Zedorizid build failed",
                                         std::move(details)));
}

std::optional<std::string> project_git_branch(const std::filesystem::path& project_root) {
  // The fallback is taken whenever the first lookup gives no branch, whether the directory is
  // missing, is not a checkout of its own or has an unreadable HEAD.
  if (auto branch = project_git_branch_from_root(project_root / "modules" / "configuration")) return branch;
  return project_git_branch_from_root(project_root);
}

std::optional<std::string> project_git_branch_from_root(const std::filesystem::path& dir) {
  const auto git = dir / ".git";
  std::filesystem::path head = git / "HEAD";
  std::error_code error;
  // In a linked work tree or a submodule .git is a file that names the real git directory. The
  // error_code overload does not throw; on an error the code goes on with .git/HEAD, whose read
  // then fails quietly.
  if (std::filesystem::is_regular_file(git, error)) {
    const auto pointer = read_small_text_file(git);
    if (!pointer) return std::nullopt;
    const auto trimmed = text::trim(*pointer);
    if (!trimmed.starts_with("gitdir:")) return std::nullopt;
    const std::filesystem::path target(std::string(text::trim(trimmed.substr(7))));
    // A relative target counts from dir, not from the working directory of the process: in
    // /srv/app, "gitdir: ../main/.git/worktrees/app" leads to
    // /srv/app/../main/.git/worktrees/app/HEAD.
    head = (target.is_absolute() ? target : dir / target) / "HEAD";
  }
  const auto content = read_small_text_file(head);
  if (!content) return std::nullopt;
  auto branch = text::trim(*content);
  constexpr std::string_view kHeadsPrefix = "ref: refs/heads/";
  // "ref: refs/heads/feature/x" gives "feature/x", with the slash kept. Text without this prefix
  // is returned whole, which is how a detached head yields its commit.
  if (branch.size() >= kHeadsPrefix.size() && branch.starts_with(kHeadsPrefix)) {
    branch = text::trim(branch.substr(kHeadsPrefix.size()));
  }
  if (branch.empty()) return std::nullopt;
  return std::string(branch);
}

}  // namespace velmora::monitoring
