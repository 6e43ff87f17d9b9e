/*
 * Follows the logs of one build until a marker, the disappearance of its build helpers or a limit
 * ends the observation, then publishes what was found. The observation runs in a blocking task
 * that owns its log tails and error lists; it passes a start signal through a queue to the calling
 * thread, which publishes it and waits for the queue to close before it takes the result. Line
 * handling is shared between the normal passes and the short settlement after the helpers have
 * gone. Limits are tested between the steps, because an ending found after them must count as
 * undecided.
 */
#include "monitoring/idea_build_watcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "ide_runtime/build_cancel_events.hpp"
#include "monitoring/event_builders.hpp"
#include "monitoring/event_details.hpp"
#include "monitoring/spawned_server_evidence.hpp"
#include "process_scan/build_guard.hpp"
#include "process_scan/scan_snapshot.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using rt::Clock;
using std::chrono::milliseconds;

// Sleeps are cut to this length because a change of parent wakes nobody; it is noticed only by
// asking again. A stop request interrupts a sleep by itself.
constexpr milliseconds kWaitSlice{50};
constexpr milliseconds kBusyPause{1};
constexpr milliseconds kTailTimeBudget{10};
constexpr std::size_t kTailLineBudget = 256;
// Far beyond any configured time-out, and still representable on the monotonic clock.
constexpr std::chrono::hours kLongestObservation{24 * 365 * 50};

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The windows follow the poll period within fixed bounds: a poll of 100 ms gives 100 ms for a
// cancellation, 250 ms for vanished helpers and steps of 25 ms; a poll of 2 s gives 250 ms, 1 s
// and 25 ms.
milliseconds cancel_settle_window(milliseconds poll) { return std::clamp(poll, milliseconds(50), milliseconds(250)); }
milliseconds helper_settle_window(milliseconds poll) { return std::clamp(poll, milliseconds(250), milliseconds(1000)); }
milliseconds settle_step(milliseconds poll) { return std::clamp(poll, milliseconds(1), milliseconds(25)); }

void send_started(const IdeBuildStartedChannel& channel, const fs::path& log_path) {
  // A watcher that stopped listening has closed its end: the signal is dropped.
  if (channel) (void)channel->try_push(IdeBuildStartedSignal{log_path});
}

// What one log line meant to the observation or the settlement.
struct LineVerdict {
  enum class Kind { none, cancel_click, cancellation, finished };
  Kind kind = Kind::none;
  std::string text;  // the cancellation text
  fs::path log_path;
};

// The shared handling of one line: start marker and its signal, builder errors, cancellation,
// finished marker. A finished marker counts only when the line brought no cancellation text and
// none is pending.
LineVerdict handle_line(const std::string& line, const fs::path& tail_path, const fs::path& cancel_event_log,
                        bool cancellation_pending, IdeaBuildSettlementState& state) {
  // The start is handled first, so a line that also holds a cancellation text is already judged as
  // belonging to a started build. Once set, the flag keeps later start markers from sending
  // another signal.
  if (!state.started && idea_build_start_marker(line)) {
    send_started(state.signal, tail_path);
    state.started = true;
  }
  record_idea_build_error(line, state.pattern, state.project_root, state.recorded, state.errors);
  if (auto cancel = idea_build_cancellation_marker(line, state.started, tail_path == cancel_event_log)) {
    const bool click = *cancel == kIdeaBuildCancelClickMarker;
    return {click ? LineVerdict::Kind::cancel_click : LineVerdict::Kind::cancellation, std::move(*cancel), tail_path};
  }
  // With a cancellation pending the completion test is not even run, so an error count in that
  // line is not retained either.
  if (cancellation_pending) return {};
  if (auto marker = idea_build_terminal_marker(line, tail_path, state.errors)) {
    return {LineVerdict::Kind::finished, {}, marker->log_path};
  }
  return {};
}

struct PendingCancellation {
  std::string text;
  fs::path log_path;
  Clock::time_point read_at;
};

class Observation {
 public:
  Observation(const std::vector<fs::path>& log_paths, const fs::path& primary, const fs::path& root_text,
              milliseconds poll, const fs::path& helper_scan_root, const IdeBuildStartedChannel& channel,
              IdeaBuildObservationLimits limits)
      : log_paths_(log_paths),
        primary_(primary),
        root_text_(root_text),
        poll_(poll),
        helper_scan_root_(helper_scan_root),
        channel_(channel),
        limits_(std::move(limits)),
        cancel_event_log_(ide_runtime::idea_build_user_cancel_event_path(helper_scan_root)) {}

  Result<IdeBuildWatchResult> run() {
    // Existing logs are opened at their end so that builds finished earlier are not taken for this
    // one. A log that cannot be read yet is left out of opened_, and the loop below picks it up
    // from its beginning once it appears.
    for (const fs::path& path : log_paths_) {
      if (!metadata_readable(path)) continue;
      opened_.insert(path);
      tails_.push_back(TRY(IdeaBuildLogTail::open_existing(path)));
    }
    // The first helper check after the start marker runs at once.
    last_helper_check_.reset();

    for (;;) {
      if (limits_.ended()) return unresolved();
      for (const fs::path& path : log_paths_) {
        if (opened_.contains(path) || !metadata_readable(path)) continue;
        if (limits_.ended()) return unresolved();
        // A path is opened at most once per observation; without this entry each pass would add
        // another tail that reads the same lines again.
        opened_.insert(path);
        tails_.push_back(TRY(IdeaBuildLogTail::open_new(path)));
      }

      bool line_read = false;
      bool budget_hit = false;
      for (IdeaBuildLogTail& tail : tails_) {
        const auto tail_began = Clock::now();
        std::size_t budget = kTailLineBudget;
        for (;;) {
          if (limits_.ended()) return unresolved();
          if (Clock::now() - tail_began >= kTailTimeBudget || budget == 0) {
            budget_hit = true;
            break;
          }
          auto line = TRY(tail.read_available_complete_line());
          if (!line) break;
          if (limits_.ended()) return unresolved();
          auto state = settlement_state();
          const LineVerdict verdict = handle_line(*line, tail.path(), cancel_event_log_, pending_.has_value(), state);
          switch (verdict.kind) {
            case LineVerdict::Kind::cancel_click:
              // A click ends the observation at once, even while another cancellation text is
              // pending.
              return stopped(verdict.log_path, verdict.text);
            case LineVerdict::Kind::cancellation:
              // Only the first text and its time are kept; a repeat must not restart the window.
              if (!pending_) pending_ = PendingCancellation{verdict.text, verdict.log_path, Clock::now()};
              break;
            case LineVerdict::Kind::finished:
              return finished(verdict.log_path);
            case LineVerdict::Kind::none:
              break;
          }
          --budget;
          line_read = true;
        }
        // The logs after a busy one are skipped in this pass, and so are the helper check and the
        // end of a pending cancellation below; they wait for a pass that stays within the budget
        // for each log.
        if (budget_hit) break;
      }
      if (budget_hit) {
        // A busy log yields the pass; the next one starts again with the first log.
        wait_for_idea_build_poll(kBusyPause, limits_);
        continue;
      }

      if (limits_.ended()) return unresolved();
      milliseconds pause = poll_;
      if (!pending_) {
        const auto now = Clock::now();
        // Helpers matter only after the start marker and are looked up at most once per poll
        // period, however often short pauses bring the loop round.
        if (started_ && (!last_helper_check_ || now - *last_helper_check_ >= poll_)) {
          last_helper_check_ = now;
          const auto helpers = TRY(active_idea_build_helpers_for_project(helper_scan_root_));
          if (!helpers.empty()) {
            for (const IdeBuildHelperSnapshot& helper : helpers) {
              if (helper_pids_.size() >= kIdeaBuildHelperPidLimit && !helper_pids_.contains(helper.pid)) {
                return VelmoraError::message("IDEA build observation exceeded its helper identity budget");
              }
              helper_pids_.insert(helper.pid);
            }
            helpers_absent_ = false;
          } else if (!helper_pids_.empty()) {
            // Two empty scans in a row are needed, at least a poll period apart, so one gap
            // between helpers does not end the build: with a poll of 500 ms, settlement begins no
            // earlier than 500 ms after the first empty scan. A build in which no helper was ever
            // seen is not ended this way.
            if (helpers_absent_) return settle();
            helpers_absent_ = true;
          }
        }
        pause = line_read ? kBusyPause : poll_;
      } else {
        const auto window = cancel_settle_window(poll_);
        const auto waited = Clock::now() - pending_->read_at;
        if (waited >= window) return stopped(pending_->log_path, pending_->text);
        // Rounded up: with 0.4 ms left, truncation would give a pause of zero and make the loop
        // spin.
        pause = std::chrono::ceil<milliseconds>(window - waited);
      }
      wait_for_idea_build_poll(pause, limits_);
    }
  }

 private:
  IdeaBuildSettlementState settlement_state() {
    return IdeaBuildSettlementState{pattern_, root_text_, started_, channel_, recorded_, errors_};
  }

  Result<IdeBuildWatchResult> settle() {
    const auto marker =
        TRY(terminal_marker_arrived_after_helper_disappearance(tails_, settlement_state(), poll_, limits_));
    // The settlement returns no marker both when nothing was found and when a limit ended it; this
    // test tells the two apart, and without it a lost parent would be reported as a stopped build.
    if (limits_.ended()) return unresolved();
    if (!marker) return stopped(primary_, std::nullopt);
    if (marker->kind == IdeaBuildLogTerminalMarker::Kind::Finished) return finished(marker->log_path);
    return stopped(marker->log_path, marker->reason);
  }

  IdeBuildWatchResult ending(fs::path log_path) {
    IdeBuildWatchResult result;
    result.log_path = std::move(log_path);
    result.helper_pids = sorted_pids(helper_pids_);
    result.errors = errors_;
    return result;
  }
  IdeBuildWatchResult unresolved() { return ending(primary_); }
  IdeBuildWatchResult finished(fs::path log_path) {
    IdeBuildWatchResult result = ending(std::move(log_path));
    // The time is when the ending was recognised here, not a time read from the log line.
    result.finished_at_unix_ms = unix_time_millis();
    return result;
  }
  IdeBuildWatchResult stopped(fs::path log_path, std::optional<std::string> cancellation) {
    IdeBuildWatchResult result = ending(std::move(log_path));
    result.stopped_at_unix_ms = unix_time_millis();
    result.cancellation = std::move(cancellation);
    return result;
  }

  // References, not copies: the paths and the channel given to the constructor must outlive the
  // object. In tail_idea_build_logs_with_start_signal they are the arguments of the call, which
  // stay alive until run returns.
  const std::vector<fs::path>& log_paths_;
  const fs::path& primary_;
  const fs::path& root_text_;
  const milliseconds poll_;
  const fs::path& helper_scan_root_;
  const IdeBuildStartedChannel& channel_;
  const IdeaBuildObservationLimits limits_;
  const fs::path cancel_event_log_;

  std::set<fs::path> opened_;
  std::vector<IdeaBuildLogTail> tails_;
  IdeaBuildErrorPattern pattern_;
  std::set<std::string> recorded_;
  std::vector<std::string> errors_;
  bool started_ = false;
  std::set<std::uint32_t> helper_pids_;
  bool helpers_absent_ = false;
  std::optional<Clock::time_point> last_helper_check_;
  std::optional<PendingCancellation> pending_;
};

// What the blocking task hands back: the observation's result, or why the task itself broke.
struct ObservationOutcome {
  std::optional<Result<IdeBuildWatchResult>> result;
  std::string task_failure;
};

}  // namespace

std::optional<std::int32_t> current_parent_pid() {
  const pid_t parent = ::getppid();
  if (parent <= 0) return std::nullopt;
  return static_cast<std::int32_t>(parent);
}

// When a parent exits, the system gives the process a new one, so a different parent id means the
// starter is gone. Without an expected id the guard is never stale.
bool ParentProcessGuard::is_stale() const {
  if (!expected_parent_pid) return false;
  const pid_t parent = ::getppid();
  return parent <= 0 || parent != *expected_parent_pid;
}

// True means only that the parent is gone; running out of time and a stop request both give false,
// so the caller has to test for a stop itself. A limit of 120 ms is slept as about 50, 50 and 20
// ms, with the parent checked before each slice.
bool ParentProcessGuard::wait_until_stale(milliseconds limit, std::stop_token stop) const {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (is_stale()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    const auto rest = std::min<Clock::duration>(until - now, kWaitSlice);
    if (rt::sleep_until(rt::Deadline::after(rest, now), rt::Interrupt{stop}) == rt::Wake::stopped) return false;
  }
}

bool IdeaBuildObservationLimits::ended() const {
  return stop.stop_requested() || guard.is_stale() || Clock::now() - started >= maximum;
}

void wait_for_idea_build_poll(milliseconds pause, const IdeaBuildObservationLimits& limits) {
  const auto began = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now - began >= pause || limits.guard.is_stale() || now - limits.started >= limits.maximum) return;
    const auto rest = std::min<Clock::duration>(pause - (now - began), kWaitSlice);
    if (rt::sleep_until(rt::Deadline::after(rest, now), rt::Interrupt{limits.stop}) == rt::Wake::stopped) return;
  }
}

Result<IdeBuildWatchResult> tail_idea_build_logs_with_start_signal(
    const std::vector<fs::path>& log_paths, const fs::path& primary_log_path, const fs::path& project_root_text,
    milliseconds maximum_observation, milliseconds poll, const fs::path& helper_scan_root,
    const IdeBuildStartedChannel& started, ParentProcessGuard guard, std::stop_token stop) {
  // The cap is applied in milliseconds, before the conversion to the clock's unit: 438,000 hours
  // are about 1.6e18 nanoseconds, which fits in 64 signed bits, while a huge configured time-out
  // could overflow.
  const Clock::duration maximum = std::min<milliseconds>(maximum_observation, kLongestObservation);
  IdeaBuildObservationLimits limits{guard, Clock::now(), maximum, std::move(stop)};
  Observation observation(log_paths, primary_log_path, project_root_text, poll, helper_scan_root, started,
                          std::move(limits));
  return observation.run();
}

Result<std::optional<IdeaBuildLogTerminalMarker>> terminal_marker_arrived_after_helper_disappearance(
    std::vector<IdeaBuildLogTail>& tails, IdeaBuildSettlementState state, milliseconds poll,
    const IdeaBuildObservationLimits& limits) {
  const fs::path cancel_event_log = ide_runtime::idea_build_user_cancel_event_path(state.project_root);
  // The first cancellation text, kept rather than returned so that a click can still replace it;
  // from then on finished markers are ignored.
  std::optional<IdeaBuildLogTerminalMarker> remembered;
  // The line's outcome for the settlement: a decision to return, or nothing.
  const auto decide = [&](const std::string& line,
                          const IdeaBuildLogTail& tail) -> std::optional<IdeaBuildLogTerminalMarker> {
    const LineVerdict verdict = handle_line(line, tail.path(), cancel_event_log, remembered.has_value(), state);
    switch (verdict.kind) {
      case LineVerdict::Kind::cancel_click:
        return IdeaBuildLogTerminalMarker::cancelled(verdict.text, verdict.log_path);
      case LineVerdict::Kind::cancellation:
        if (!remembered) remembered = IdeaBuildLogTerminalMarker::cancelled(verdict.text, verdict.log_path);
        return std::nullopt;
      case LineVerdict::Kind::finished:
        return IdeaBuildLogTerminalMarker::finished(verdict.log_path);
      case LineVerdict::Kind::none:
        return std::nullopt;
    }
    return std::nullopt;
  };
  const auto below_maximum = [&] {
    return !limits.stop.stop_requested() && Clock::now() - limits.started < limits.maximum;
  };

  const auto window_end = Clock::now() + helper_settle_window(poll);
  while (Clock::now() < window_end && !limits.guard.is_stale() && below_maximum()) {
    const auto rest = std::chrono::ceil<milliseconds>(window_end - Clock::now());
    wait_for_idea_build_poll(std::min(settle_step(poll), rest), limits);
    bool read_to_end = true;
    for (IdeaBuildLogTail& tail : tails) {
      const auto tail_began = Clock::now();
      std::size_t budget = kTailLineBudget;
      bool skip_rest = false;
      for (;;) {
        if (budget == 0 || Clock::now() - tail_began >= kTailTimeBudget || Clock::now() >= window_end) {
          skip_rest = true;
          break;
        }
        auto line = TRY(tail.read_available_complete_line());
        if (!line) break;
        if (auto decided = decide(*line, tail)) return decided;
        --budget;
        if (limits.guard.is_stale()) {
          skip_rest = true;
          break;
        }
      }
      if (skip_rest) {
        read_to_end = false;
        break;
      }
    }
    // A remembered cancellation is returned early only when each log was read to its last complete
    // line in this round, since an unread line could still hold a click.
    if (read_to_end && remembered) return remembered;
  }

  // Drain: whatever the logs still hold must fit one bounded read per log.
  for (IdeaBuildLogTail& tail : tails) {
    const auto drain_began = Clock::now();
    std::size_t taken = 0;
    for (;;) {
      // Nothing is returned here even if a cancellation is remembered; the caller sees the ended
      // limit and treats the build as undecided.
      if (limits.guard.is_stale() || !below_maximum()) return std::optional<IdeaBuildLogTerminalMarker>{};
      // Unread lines could hold the deciding marker, so running over the budget is an error rather
      // than a guess. The test comes before the read: after 256 lines from one log the next round
      // fails without looking for more.
      if (taken >= kTailLineBudget || Clock::now() - drain_began >= kTailTimeBudget) {
        return VelmoraError::message("IDEA build log settlement exceeded its read budget; observation rejected");
      }
      auto line = TRY(tail.read_available_complete_line());
      // At the end of the data an unterminated last line is taken as it stands, since it may hold
      // the final marker. During the window above such a line stays pending.
      if (!line) line = TRY(tail.take_pending_fragment_at_settlement());
      if (!line) break;
      ++taken;
      if (auto decided = decide(*line, tail)) return decided;
    }
  }
  return remembered;
}

Result<std::vector<IdeBuildHelperSnapshot>> active_idea_build_helpers_for_project(const fs::path& project_root) {
  process_scan::ProcessScanRequest request;
  request.max_results = kIdeaBuildHelperPidLimit;
  request.project_root = text::lossy_utf8(project_root.native());
  const auto services = process_scan::default_process_scan_services();
  const auto scan =
      TRY(process_scan::scan_project_build_guard(request, services.activity_resolver, services.studio_probe));
  std::vector<IdeBuildHelperSnapshot> helpers;
  for (const process_scan::ProcessScanEntry& entry : scan.build_helpers) {
    if (!process_entry_matches_project_root(entry, project_root)) continue;
    if (!is_active_idea_build_helper_after_project_resolution(entry, scan.ide_build_guard)) continue;
    helpers.push_back(IdeBuildHelperSnapshot{entry.display_name, entry.pid});
  }
  return helpers;
}

// The tests are ordered. A JPS process is ruled out first by a verdict of no active build, so with
// Idle even jps_build_active is not enough. A Gradle daemon is never counted, as it stays alive
// between builds. Otherwise a JPS process without any state marker counts as active, so
// uncertainty keeps the build open; only the idle marker, with neither of the other two, rules it
// out.
bool is_active_idea_build_helper_after_project_resolution(const process_scan::ProcessScanEntry& entry,
                                                          const ide_build_activity::IdeBuildGuardVerdict& verdict) {
  const auto has = [&](std::string_view marker) {
    return std::any_of(entry.evidence.begin(), entry.evidence.end(),
                       [&](const process_scan::ProcessScanEvidence& e) { return e.marker == marker; });
  };
  using State = ide_build_activity::IdeBuildGuardVerdict::State;
  const bool no_active_build = verdict.state == State::Idle || verdict.state == State::EndedBuild;
  if (has("jps_build_main") && no_active_build) return false;
  if (has("gradle_daemon")) return false;
  if (has("jps_build_main")) {
    if (has("jps_build_active") || has("jps_build_activity_indeterminate")) return true;
    return !has("jps_compile_server_idle");
  }
  return has("gosu_compiler") || has("gradle_wrapper") || has("gradle_worker");
}

std::vector<std::uint32_t> sorted_pids(const std::set<std::uint32_t>& pids) { return {pids.begin(), pids.end()}; }

Result<std::optional<IdeBuildWatchResult>> watch_idea_build_until_finish(const StartupMonitorRequest& context,
                                                                         ParentProcessGuard guard, bool wait_for_log,
                                                                         std::stop_token stop) {
  const std::vector<fs::path> paths = idea_build_log_paths(context.project_root);
  const auto existing = std::find_if(paths.begin(), paths.end(), metadata_readable);
  if (existing == paths.end() && !wait_for_log) return std::optional<IdeBuildWatchResult>{};
  // Named in results that no marker decided. If only build.log exists it is that one; if no log
  // exists yet, it is idea.log, the first path.
  const fs::path primary = existing == paths.end() ? paths.front() : *existing;
  const milliseconds maximum = startup_timeout(context);
  const milliseconds poll = startup_poll_period(context);

  auto channel = std::make_shared<rt::BoundedQueue<IdeBuildStartedSignal>>(0);
  // Tells an observation whose result nobody waits for any more to end at its next test.
  std::stop_source abandon;
  // If stop was already requested, this callback runs at once in the constructor. It uses abandon
  // by reference, so abandon has to be declared first and destroyed last.
  std::stop_callback forward(stop, [&abandon] { abandon.request_stop(); });
  // The task gets its own copies and a share of the channel, because this function can return on a
  // publishing error while the task is still running.
  auto receiver = rt::Runtime::current().blocking([paths, primary, root = context.project_root, maximum, poll, channel,
                                                   guard, token = abandon.get_token()]() -> ObservationOutcome {
    ObservationOutcome outcome;
    // No exception may leave the task before the channel is closed below: the loop that pops the
    // signals has no time-out and would keep waiting.
    try {
      outcome.result =
          tail_idea_build_logs_with_start_signal(paths, primary, root, maximum, poll, root, channel, guard, token);
    } catch (const std::exception& e) {
      outcome.task_failure = e.what();
    } catch (...) {
      outcome.task_failure = "unknown failure";
    }
    // The signals sent so far stay queued for the watcher.
    channel->close_senders();
    return outcome;
  });

  bool published = false;
  const auto give_up = [&] {
    abandon.request_stop();
    channel->close_receiver();
  };
  // Started signals as they come; the channel closes when the observation has ended, after its
  // last signal, so a started event always precedes the completion of the same build.
  for (;;) {
    // This wait has neither a time-out nor an interrupt; a stop request reaches it through the
    // observation, which ends and closes the channel.
    auto next = channel->pop(rt::Deadline::never(), rt::Interrupt::none());
    if (auto* signal = std::get_if<IdeBuildStartedSignal>(&next)) {
      if (auto status = publish_idea_build_started_once(context, *signal, published); !status) {
        give_up();
        return status.error();
      }
      continue;
    }
    break;
  }
  auto ended = receiver.wait(rt::Deadline::never(), rt::Interrupt::none());
  channel->close_receiver();
  auto* outcome = std::get_if<ObservationOutcome>(&ended);
  if (!outcome) return VelmoraError::message("IDE build watcher task failed: the observation ended without a result");
  if (!outcome->result)
    return VelmoraError::message(fmt::format("IDE build watcher task failed: {}", outcome->task_failure));
  if (!*outcome->result) return outcome->result->error();
  return std::optional<IdeBuildWatchResult>{std::move(**outcome->result)};
}

Status publish_idea_build_started_once(const StartupMonitorRequest& context, const IdeBuildStartedSignal& signal,
                                       bool& published) {
  if (published) return ok();
  // Set before publishing, so a failed attempt is not repeated by a later signal.
  published = true;
  return publish_event(context.event_sink, build_started_event(context, signal));
}

Result<IdeBuildPublication> watch_and_publish_idea_build(const StartupMonitorRequest& context, ParentProcessGuard guard,
                                                         bool publish_completed, bool wait_for_log,
                                                         std::stop_token stop) {
  const auto watched = TRY(watch_idea_build_until_finish(context, guard, wait_for_log, std::move(stop)));
  if (!watched) return IdeBuildPublication::None;
  const IdeBuildWatchResult& result = *watched;
  if (result.finished_at_unix_ms) {
    // Errors turn a finished build into a failed one, and this event is sent even when
    // publish_completed is false.
    if (!result.errors.empty()) {
      std::optional<std::string> details;
      if (context.monitoring.detailed_messages_for_project_root(context.project_root)) {
        details = build_failure_details(result);
      }
      TRY(publish_event(context.event_sink, build_failed_event(context, result, std::move(details))));
      return IdeBuildPublication::Failed;
    }
    // The flag silences only the event; the return value stays Completed.
    if (publish_completed) TRY(publish_event(context.event_sink, build_completed_event(context, result)));
    return IdeBuildPublication::Completed;
  }
  if (result.stopped_at_unix_ms) {
    TRY(publish_event(context.event_sink, build_stopped_event(context, result)));
    return IdeBuildPublication::Stopped;
  }
  return IdeBuildPublication::None;
}

}  // namespace velmora::monitoring
