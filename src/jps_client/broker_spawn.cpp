/*
 * Launches a broker process that outlives the call and makes sure somebody waits for its exit. The
 * spawn checks cancellation and deadline, opens and marks the log, probes the broker lock, builds
 * the command, starts a reaper thread, checks the boundary once more and only then creates the
 * process. The resulting SpawnedBroker keeps the child, the log and the promise the reaper is
 * blocked on, until the release function closes the log and passes the child over. The text
 * functions turn a wait status and this run's log into a reason for the user.
 */
#include "jps_client/broker_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "jps_state/private_files.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;
using Kind = PersistentBrokerSpawnError::Kind;

namespace {

PersistentBrokerSpawnError spawn_failure(std::string text) { return {Kind::Failed, std::move(text)}; }

// The foreground boundary before any process exists.
std::optional<PersistentBrokerSpawnError> boundary_stop(const std::optional<fs::path>& cancel_marker,
                                                        std::optional<rt::Clock::time_point> deadline) {
  // A marker that cannot be inspected stops the spawn instead of counting as not cancelled.
  // Cancellation is looked at before the deadline, so when both apply the caller gets Cancelled.
  auto cancelled = process::build_cancellation_requested(cancel_marker);
  if (!cancelled) {
    return PersistentBrokerSpawnError{
        Kind::StoppedFailed, fmt::format("cannot inspect standalone JPS cancellation marker `{}`: {}",
                                         paths::display(cancel_marker.value_or(fs::path())), cancelled.error().text())};
  }
  if (*cancelled) return PersistentBrokerSpawnError{Kind::Cancelled, {}};
  // Reaching the deadline exactly already counts as too late; without a deadline this test never
  // stops the spawn.
  if (deadline && rt::Clock::now() >= *deadline) return PersistentBrokerSpawnError{Kind::DeadlineReached, {}};
  return std::nullopt;
}

// Runs on a detached thread and blocks until the child is handed over. If the promise is destroyed
// without a value, get throws a broken-promise error and the thread ends, which is how failed
// spawns get rid of it.
void reap(std::future<platform::SpawnedChild> work) {
  platform::SpawnedChild child;
  try {
    child = work.get();
  } catch (const std::future_error&) {
    return;  // dropped without a child: nothing to reap
  }
  // Waiting through the pidfd ties the wait to this very process and not to a number that may be
  // reused. Only an interrupted wait is repeated; any other error ends the loop.
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Cancelled and DeadlineReached are created with empty text, so their sentences come from here.
// The other two kinds carry their own text, which is moved out; the object should not be asked a
// second time.
std::string PersistentBrokerSpawnError::into_reason() && {
  switch (kind) {
    case Kind::Cancelled:
      return "persistent JPS broker spawn was cancelled before process creation";
    case Kind::DeadlineReached:
      return "persistent JPS broker spawn reached its deadline before process creation";
    case Kind::StoppedFailed:
    case Kind::Failed:
      break;
  }
  return std::move(text);
}

// The program name is not part of the result; the spawn inserts it at the front. The low-memory
// choice is always written out as true or false, while the IDE option is left out when no path was
// given.
std::vector<std::string> broker_spawn_arguments(const HeadlessJpsBrokerRequest& request) {
  std::vector<std::string> args = {"headless-jps-broker",
                                   "--project-root",
                                   text::lossy_utf8(request.project_root.native()),
                                   "--application-name",
                                   request.application_name,
                                   "--block-build-on-low-memory",
                                   request.block_build_on_low_memory ? "true" : "false"};
  if (request.ide_app_path) {
    args.push_back("--ide-app-path");
    args.push_back(text::lossy_utf8(request.ide_app_path->native()));
  }
  return args;
}

std::variant<SpawnedBroker, PersistentBrokerSpawnError> spawn_persistent_broker(
    const HeadlessJpsBrokerRequest& request, const BrokerPaths& paths, const std::optional<fs::path>& cancel_marker,
    std::optional<rt::Clock::time_point> deadline, const std::optional<fs::path>& executable) {
  if (auto stop = boundary_stop(cancel_marker, deadline)) return std::move(*stop);
  auto log = open_private_broker_log(paths.log_path);
  if (!log) return spawn_failure(log.error().text());
  // The boundary marks where this run begins in the log. It is kept with the broker so that a
  // later diagnostic can be limited to this start.
  auto boundary = begin_broker_log_run(*log, paths.log_path);
  if (!boundary) return spawn_failure(boundary.error().text());
  {
    // The lock is probed, not reserved: it is taken without waiting and released again before the
    // spawn. A lock still held here would conflict with any other open of the same file, including
    // one made by the new broker.
    auto probe = open_private_lock_file(paths.lock_path);
    if (!probe) return spawn_failure(probe.error().text());
    if (::flock(probe->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return spawn_failure(
            "headless JPS broker start is blocked by an active broker or Studio/Gradle exclusion lease");
      }
      return spawn_failure("cannot probe headless JPS broker start: " + os_error_text(errno));
    }
    if (::flock(probe->get(), LOCK_UN) != 0) {
      return spawn_failure("cannot release broker-start probe lock: " + os_error_text(errno));
    }
  }
  std::error_code located;
  // With a given executable the error code is never touched and stays clear, so the one test below
  // serves both cases.
  const fs::path program = executable ? *executable : fs::read_symlink("/proc/self/exe", located);
  if (located) return spawn_failure("cannot locate Velmora executable: " + os_error_text(located.value()));
  // Asking for descriptor 3 or higher keeps the copies away from the standard streams 0 to 2. A
  // duplicate shares the log's open file, and with it any flock held on it.
  UniqueFd out(::fcntl(log->get(), F_DUPFD_CLOEXEC, 3));
  if (!out) return spawn_failure("cannot duplicate broker stdout log: " + os_error_text(errno));
  UniqueFd err(::fcntl(log->get(), F_DUPFD_CLOEXEC, 3));
  if (!err) return spawn_failure("cannot duplicate broker stderr log: " + os_error_text(errno));
  const auto home = effective_user_home();
  if (!home) return spawn_failure(home.error().text());

  platform::SpawnRequest command;
  command.program = program.native();
  command.argv = broker_spawn_arguments(request);
  command.argv.insert(command.argv.begin(), program.native());
  // Nothing of the client's environment reaches the broker. LANG is C.UTF-8: the only UTF-8
  // locale every Linux host has.
  command.env = {"HOME=" + home->native(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::from_fd(out.get());
  command.err = platform::Stdio::from_fd(err.get());
  // In a session of its own the broker does not receive the signals a terminal sends to the
  // client's foreground group, such as on Ctrl-C.
  command.new_session = true;

  // The reaper is started first because creating a thread can fail; at this point that failure
  // leaves no process behind without a waiter.
  std::promise<platform::SpawnedChild> handoff;
  try {
    std::thread(reap, handoff.get_future()).detach();
  } catch (const std::system_error& error) {
    return spawn_failure(std::string("cannot prepare persistent JPS broker child reaper before spawn: ") +
                         error.what());
  }
  // Checked again because the log, lock and thread steps take time, and this is the last moment at
  // which stopping needs no kill. Returning destroys the promise, which also ends the reaper.
  if (auto stop = boundary_stop(cancel_marker, deadline)) return std::move(*stop);
  auto child = platform::spawn(command);
  if (!child) return spawn_failure("cannot start persistent headless JPS broker: " + child.error().text());
  // Kept apart from the child because the release function moves the child away and still needs
  // the number for its messages.
  const pid_t pid = child->pid;
  return SpawnedBroker{std::move(handoff), pid, std::move(*child), RetainedBrokerLog{*boundary, std::move(*log)}};
}

void release_client_spawn_run_handle_before_stop(std::optional<SpawnedBroker>& slot) {
  if (!slot) return;
  // The slot is emptied before anything else happens, so a second call finds nothing and cannot
  // hand the same child over twice.
  SpawnedBroker broker = std::move(*slot);
  slot.reset();
  // Closed before the handoff, so that from here on this client's descriptor no longer keeps the
  // log's lock alive.
  broker.log_run.file.reset();
  try {
    broker.reaper.set_value(std::move(broker.child));
  } catch (const std::future_error&) {
    // Without a reaper the child would remain a zombie after its exit. This branch therefore kills
    // it through its pidfd and waits on the spot, blocking the caller until the exit is collected.
    std::fprintf(stderr,
                 "exact client-spawned JPS broker reaper disappeared before pid %d handoff; terminating and reaping "
                 "the exact child synchronously\n",
                 broker.pid);
    ::syscall(SYS_pidfd_send_signal, broker.child.pidfd.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(broker.child.pidfd.get()), &info, WEXITED) != 0) {
      std::fprintf(stderr, "cannot reap exact client-spawned JPS broker pid %d: %s\n", broker.pid,
                   os_error_text(errno).c_str());
    }
  }
}

// Expects the status of a process that has ended: whatever is not a normal exit is read as a
// signal. On Linux a raw 256 gives "exit status: 1" and a raw 9 gives "signal: 9".
std::string broker_exit_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  return fmt::format("signal: {}", WTERMSIG(wait_status));
}

std::string spawned_broker_log_diagnostic(const BrokerPaths& paths, const std::optional<SpawnedBroker>& spawned) {
  constexpr std::string_view kNoSpawnLog = "[no current broker spawn log is available]";
  if (!spawned) return std::string(kNoSpawnLog);
  // The retained run limits the text to this start; an empty result is replaced so that the
  // message never ends in nothing.
  std::string text = current_broker_log_diagnostic(paths.log_path, spawned->log_run);
  return text.empty() ? std::string(kNoSpawnLog) : text;
}

std::string broker_exited_before_ready_text(int wait_status, std::string log) {
  // A broker that failed wrote its failure last, after what it logged on the way (the watcher
  // it bound, for one): the reason leads with the failure.
  const bool failed = !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0;
  while (log.ends_with('\n')) log.pop_back();
  // Trailing newlines are gone by now, so the last newline really precedes a line. With exit
  // status 1, "watcher bound\ncannot open socket\n" becomes "cannot open socket (earlier broker
  // log: watcher bound)". A log of one line, or one from a clean exit, keeps its order.
  const std::size_t last = log.rfind('\n');
  if (failed && last != std::string::npos && last + 1 < log.size()) {
    log = fmt::format("{} (earlier broker log: {})", log.substr(last + 1), log.substr(0, last));
  }
  return fmt::format("persistent JPS broker exited before READY ({}): {}", broker_exit_text(wait_status), log);
}

}  // namespace velmora::headless_jps
