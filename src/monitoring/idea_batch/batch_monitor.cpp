/*
 * Watches the IDE builds of several projects at once, for as long as the parent process that asked
 * for it lives. monitor_idea_builds_batch checks the parent, parses the targets and starts one
 * task per target, then waits until all have ended. Each task runs observe_target, which repeats
 * monitor_idea_builds after a failure, so trouble with one project does not stop the others.
 * Errors in the input end the batch before any task starts; later ones go to standard error.
 */
#include "monitoring/idea_batch/batch_monitor.hpp"

#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "rt/task.hpp"
#include "text/text.hpp"

namespace velmora::monitoring::idea_batch {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

VelmoraError batch_error(std::string_view reason) {
  return VelmoraError::message(fmt::format("IDEA batch observation: {}", reason));
}

// Covers the C0 range, DEL and the C1 range. A newline counts too, so an accepted name cannot
// spread over several lines.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t used = text::decode_one(text, &c);
    if (is_control(c)) return true;
    text.remove_prefix(used == 0 ? 1 : used);
  }
  return false;
}

// One array item: an object with exactly the known keys, or two or three strings in field order.
std::optional<Target> target_selection(const json::Value& item) {
  // Anything but a string is refused, null included. An object without a project name must
  // therefore leave the key out.
  const auto string_of = [](const json::Value& value) -> std::optional<std::string> {
    if (value.kind() != json::Value::Kind::string) return std::nullopt;
    return value.string();
  };
  Target target;
  if (item.is_object()) {
    bool root = false;
    bool application = false;
    for (const json::Member& member : item.members()) {
      const auto text = string_of(member.value);
      if (!text) return std::nullopt;
      if (member.key == "project_root") {
        target.project_root = *text;
        root = true;
      } else if (member.key == "application_name") {
        target.application_name = *text;
        application = true;
      } else if (member.key == "project_name") {
        target.project_name = *text;
      } else {
        return std::nullopt;
      }
    }
    if (!root || !application) return std::nullopt;
    return target;
  }
  if (item.kind() != json::Value::Kind::array) return std::nullopt;
  const auto& fields = item.items();
  // ["/srv/shop", "Shop"] sets the root and the application name; a third string would be the
  // project name.
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Value& field : fields) {
    auto text = string_of(field);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  target.project_root = texts[0];
  target.application_name = texts[1];
  if (texts.size() == 3) target.project_name = texts[2];
  return target;
}

bool acceptable_selection(std::string_view text) { return !text::trim(text).empty() && !has_control_character(text); }

void write_stderr_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A signal may interrupt the write before any byte is taken, so it is tried again. On other
    // errors the rest of the line is dropped, and after a partial write the loop goes on with what
    // remains.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// The process must be the direct child of pid. A zero or negative pid cannot pass, since the
// actual parent must be known, positive and equal to it.
Result<ParentProcessGuard> validate_parent(std::int32_t pid, std::optional<std::int32_t> current_parent) {
  if (pid != 0 && current_parent && *current_parent > 0 && *current_parent == pid) return ParentProcessGuard{pid};
  return batch_error("positive parent PID must match the actual Unix direct parent");
}

// All or nothing: one bad item rejects the whole list. The shape and number of the items are
// checked before the file system is touched, and the targets come back in input order with
// canonical roots.
Result<std::vector<Target>> parse_targets(std::string_view json_text) {
  if (json_text.size() > kTargetsJsonLimit) return batch_error("targets JSON exceeds 64 KiB");
  const auto invalid = [] { return batch_error("invalid targets JSON or target fields"); };
  const auto document = json::parse(json_text);
  if (!document || document->kind() != json::Value::Kind::array) return invalid();
  std::vector<Target> selections;
  for (const json::Value& item : document->items()) {
    auto selection = target_selection(item);
    if (!selection) return invalid();
    selections.push_back(std::move(*selection));
  }
  if (selections.empty() || selections.size() > kMaxTargets) return batch_error("requires between 1 and 32 targets");

  std::vector<Target> targets;
  std::set<fs::path> roots;
  for (Target& selection : selections) {
    // Done before the path is used, so that a NUL in the text is refused here and cannot cut the
    // path short in a system call.
    if (!acceptable_selection(selection.project_root.native()) || !acceptable_selection(selection.application_name) ||
        (selection.project_name && !acceptable_selection(*selection.project_name))) {
      return batch_error("target selections must be nonempty and contain no control characters");
    }
    std::error_code ec;
    fs::path root = fs::canonical(selection.project_root, ec);
    if (ec || !fs::is_directory(root, ec) || ec) return batch_error("target root must be an existing directory");
    // canonical() has resolved symbolic links and dot segments, so two spellings of one directory
    // collide here. /srv/shop and /srv/x/../shop count as the same root.
    if (!roots.insert(root).second) return batch_error("duplicate canonical project root");
    selection.project_root = std::move(root);
    targets.push_back(std::move(selection));
  }
  return targets;
}

// Makes error text fit for a single line of output: control characters, newlines among them,
// become spaces, and the text stops before the first character that would pass the limit, so none
// is split.
std::string diagnostic_text(std::string_view text) {
  const std::string decoded = text::lossy_utf8(text);
  std::string_view rest = decoded;
  std::string out;
  while (!rest.empty()) {
    char32_t c = 0;
    std::size_t used = text::decode_one(rest, &c);
    if (used == 0) used = 1;
    // The character's length as it came in decides, whatever it is written as.
    if (out.size() + used > kDiagnosticBytes) break;
    if (is_control(c)) {
      out.push_back(' ');
    } else {
      out.append(rest.substr(0, used));
    }
    rest.remove_prefix(used);
  }
  return out;
}

// Targets are numbered from 1 here, while task names count from 0. The 30s is fixed text, not
// taken from the delay that observe_target uses.
void report_target_error(std::size_t target_index, const VelmoraError& error) {
  write_stderr_line(
      fmt::format("IDEA batch target {}: observation failed; retry in 30s (detail limited to 512 bytes): {}\n",
                  target_index + 1, diagnostic_text(error.text())));
}

// Ends when the parent is gone, when a stop is requested or when monitor_idea_builds returns
// success. Each failure is reported and followed by a wait, with no limit on the number of tries.
void observe_target(const IdeBuildMonitorRequest& request, ParentProcessGuard guard, milliseconds retry_delay,
                    std::size_t target_index, std::stop_token stop) {
  for (;;) {
    if (guard.is_stale() || stop.stop_requested()) return;
    auto status = monitor_idea_builds(request, stop);
    if (status) return;
    // Checked again because the observation may have run for a long time. An error that comes with
    // the shutdown is not reported.
    if (guard.is_stale() || stop.stop_requested()) return;
    report_target_error(target_index, status.error());
    // The parent going away ends the wait; the next pass then ends the task.
    guard.wait_until_stale(retry_delay, stop);
  }
}

Status monitor_idea_builds_batch(config::MonitoringConfig monitoring, std::string targets_json,
                                 std::int32_t parent_pid) {
  const ParentProcessGuard guard = TRY(validate_parent(parent_pid, current_parent_pid()));
  const std::vector<Target> targets = TRY(parse_targets(targets_json));
  // Resolving the targets takes time on the file system, in which the parent may have exited. Only
  // the error matters here; the guard from the first check stays in use.
  TRY(validate_parent(*guard.expected_parent_pid, current_parent_pid()));

  rt::TaskGroup tasks;
  for (std::size_t index = 0; index < targets.size(); ++index) {
    IdeBuildMonitorRequest request;
    request.project_root = targets[index].project_root;
    request.application_name = targets[index].application_name;
    request.monitoring = monitoring;
    request.project_name = targets[index].project_name;
    request.parent_pid = guard.expected_parent_pid;
    auto spawned = tasks.spawn(fmt::format("idea-batch-{}", index),
                               [request = std::move(request), guard, index](std::stop_token stop) {
                                 observe_target(request, guard, kRetryDelay, index, stop);
                               });
    // Only a refused thread ends the batch early; the tasks already running are stopped then.
    if (!spawned) return spawned.error();
  }
  while (tasks.size() > 0) {
    // Waits without a deadline for whichever task ends next. A panicked task is reported and not
    // restarted, and the loop goes on until the group is empty.
    const auto joined = tasks.join_next(rt::Deadline::never(), rt::Interrupt::none());
    if (!joined) break;
    if (joined->second == rt::Joined::panicked) {
      write_stderr_line("IDEA batch observation: target task panicked; other targets remain active\n");
    }
  }
  return ok();
}

}  // namespace velmora::monitoring::idea_batch
