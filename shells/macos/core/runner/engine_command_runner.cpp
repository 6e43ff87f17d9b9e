#include "runner/engine_command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "runner/output_retention.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {

namespace {

using platform::UniqueFd;

// The child of one run: its pid and a pidfd shared with any delayed signal check, so a signal
// only ever reaches this exact process (after the reap it fails with ESRCH and does nothing).
struct Child {
  pid_t pid = -1;
  std::shared_ptr<UniqueFd> pidfd;
};

void sendSignal(const UniqueFd& pidfd, int signal) {
  if (pidfd.valid()) ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
}

// Every run of the process whose child has started and not yet been reaped, by its pidfd, and
// the runs between their check of `closed` and their registration (their child may exist already).
// Once closed (the app is ending), no run starts and a child that started meanwhile is killed as
// it registers, so none outlives the app unnoticed.
struct RunsInFlight {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<UniqueFd>> pidfds;
  std::uint64_t next = 1;
  std::size_t starting = 0;
  bool closed = false;
};
RunsInFlight& inFlightRuns() {
  static RunsInFlight runs;
  return runs;
}

// Held from before a run starts its child until the child is registered (or failed to start).
class StartingRun {
 public:
  StartingRun() {
    auto& runs = inFlightRuns();
    std::lock_guard lock(runs.mutex);
    admitted_ = !runs.closed;
    if (admitted_) ++runs.starting;
  }
  ~StartingRun() { finish(); }
  StartingRun(const StartingRun&) = delete;
  StartingRun& operator=(const StartingRun&) = delete;
  bool admitted() const { return admitted_; }
  void finish() {
    if (!admitted_) return;
    admitted_ = false;
    auto& runs = inFlightRuns();
    std::lock_guard lock(runs.mutex);
    --runs.starting;
  }

 private:
  bool admitted_ = false;
};

class InFlightRegistration {
 public:
  InFlightRegistration(std::shared_ptr<UniqueFd> pidfd, StartingRun& starting) {
    {
      auto& runs = inFlightRuns();
      std::lock_guard lock(runs.mutex);
      id_ = runs.next++;
      if (runs.closed) sendSignal(*pidfd, SIGKILL);
      runs.pidfds.emplace(id_, std::move(pidfd));
    }
    starting.finish();
  }
  ~InFlightRegistration() {
    auto& runs = inFlightRuns();
    std::lock_guard lock(runs.mutex);
    runs.pidfds.erase(id_);
  }
  InFlightRegistration(const InFlightRegistration&) = delete;
  InFlightRegistration& operator=(const InFlightRegistration&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// SIGTERM now; with a grace above 0, SIGKILL that many seconds later if the child still runs.
void terminate(const Child& child, double forceAfterSeconds) {
  sendSignal(*child.pidfd, SIGTERM);
  if (forceAfterSeconds > 0) {
    scheduleOnUtilityQueue(forceAfterSeconds, [pidfd = child.pidfd] { sendSignal(*pidfd, SIGKILL); });
  }
}

struct ProcessWaitResult {
  std::int32_t exitStatus = -1;
  bool didTimeOut = false;
};

std::int32_t reap(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) break;
    if (errno != EINTR) return -1;
  }
  return info.si_status;  // the exit status, or the signal number for a child ended by a signal
}

// Waits for the child's termination notice and the deadline. At the deadline: the marker (with a
// settlement) or SIGTERM, then the wait goes on until the child ends; there is no second deadline.
ProcessWaitResult wait(const Child& child, std::optional<std::uint64_t> deadline, const std::function<void()>& armed,
                       const std::shared_ptr<CooperativeCancellationSettlement>& settlement) {
  ProcessWaitResult result;
  bool timerArmed = deadline.has_value();
  const std::uint64_t due = deadline.value_or(0);
  armed();
  for (;;) {
    int timeout = -1;
    if (timerArmed) {
      const std::uint64_t now = EngineCommandRunner::uptimeNanoseconds();
      const std::uint64_t left = due > now ? due - now : 0;
      timeout = static_cast<int>(std::min<std::uint64_t>((left + 999'999) / 1'000'000, 1u << 30));
    }
    pollfd fd{child.pidfd->get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      result.exitStatus = reap(child.pidfd->get());
      return result;
    }
    if (ready == 0 && timerArmed && EngineCommandRunner::uptimeNanoseconds() >= due) {
      if (settlement) {
        settlement->request(EngineCommandCooperativeCancellationReason::timeout);
      } else {
        sendSignal(*child.pidfd, SIGTERM);
      }
      result.didTimeOut = true;
      timerArmed = false;
    }
  }
}

// Writes all of `data`, with SIGPIPE blocked on this thread: a closed pipe is EPIPE, and the
// signal it raised is consumed here instead of reaching the app.
int writeAll(int fd, std::string_view data) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE) {
    const timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

}  // namespace

bool EngineStandardInput::write(std::string_view bytes) {
  if (!pipe_.valid()) return false;
  if (writeAll(pipe_.get(), bytes) == 0) return true;
  pipe_.reset();
  return false;
}

namespace {

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overlay) {
  std::vector<std::string> env = platform::current_environment();
  if (overlay.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + overlay.size());
  for (auto& entry : env) {
    const auto eq = entry.find('=');
    if (overlay.contains(entry.substr(0, eq))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overlay) out.push_back(name + "=" + value);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A bigger pipe lets a chatty child write on while its reader catches up.
void widenPipe(const UniqueFd& fd) {
  if (fd.valid()) ::fcntl(fd.get(), F_SETPIPE_SZ, 1 << 20);
}

double secondsSince(std::uint64_t start) {
  return static_cast<double>(EngineCommandRunner::uptimeNanoseconds() - start) / 1e9;
}

platform::SpawnRequest childRequest(const std::string& executable, const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& workingDirectory,
                                    const std::map<std::string, std::string>& environment) {
  platform::SpawnRequest spawn;
  spawn.program = executable.find('/') == std::string::npos ? "./" + executable : executable;
  spawn.argv.push_back(executable);
  spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
  spawn.env = childEnvironment(environment);
  if (workingDirectory) spawn.cwd = *workingDirectory;
  spawn.out = platform::Stdio::pipe();
  spawn.err = platform::Stdio::pipe();
  return spawn;
}

}  // namespace

EngineCommandRunner::EngineCommandRunner() : cooperativeSettlementWatchdogScheduler(scheduleOnUtilityQueue) {}

EngineCommandRunner::EngineCommandRunner(WatchdogScheduler scheduler)
    : cooperativeSettlementWatchdogScheduler(std::move(scheduler)) {}

std::uint64_t EngineCommandRunner::uptimeNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::optional<std::uint64_t> EngineCommandRunner::timeoutDeadline(std::optional<double> after) {
  if (!after) return std::nullopt;
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t span = 1'000'000'000ULL;
  const double t = *after;
  if (std::isfinite(t) && t > 1) {
    const double product = t * 1e9;
    span = product >= 18446744073709551616.0 ? largest : static_cast<std::uint64_t>(product);
  }
  const std::uint64_t now = uptimeNanoseconds();
  return span > largest - now ? largest : now + span;
}

EngineResult<EngineCommandResult> EngineCommandRunner::run(const EngineCommandRunRequest& request,
                                                           std::stop_token cancellation) {
  // 1. The working directory must exist.
  if (request.workingDirectory && !exists(*request.workingDirectory)) {
    return std::unexpected(EngineCommandError{EngineCommandError::InvalidWorkingDirectory{*request.workingDirectory}});
  }
  // 2. The cancel marker and its settlement.
  std::shared_ptr<CooperativeCancellationSettlement> settlement;
  if (request.cooperativeCancellationFile) {
    auto prepared = prepareCooperativeCancellationFile(*request.cooperativeCancellationFile);
    if (!prepared) return std::unexpected(prepared.error());
    settlement = std::make_shared<CooperativeCancellationSettlement>(
        *request.cooperativeCancellationFile, request.cooperativeSettlementDelaySeconds,
        request.cooperativeSettlementEventHandler, cooperativeSettlementWatchdogScheduler);
  }
  // 15. Whatever way run returns, no settlement event reaches the handler afterwards.
  struct CloseSettlement {
    std::shared_ptr<CooperativeCancellationSettlement>& settlement;
    ~CloseSettlement() {
      if (settlement) settlement->close();
    }
  } closeSettlement{settlement};

  // 3. Shielded: the child's own end decides; cancellation and deadline only create the marker.
  const bool shielded =
      settlement && request.cooperativeCompletionPolicy == EngineCommandCooperativeCompletionPolicy::terminalResultWins;

  // 4. The child: the app's environment with the per-call variables over it, two output pipes.
  platform::SpawnRequest spawn =
      childRequest(request.executableURL, request.arguments, request.workingDirectory, request.environment);
  spawn.in = request.standardInput ? platform::Stdio::pipe() : platform::Stdio::null();

  // 6. Start time, then the deadline.
  const std::uint64_t start = uptimeNanoseconds();
  const auto deadline = timeoutDeadline(request.timeoutSeconds);

  // 7. In shielded mode the caller's cancellation is answered from before the start.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (shielded) {
    onCancel.emplace(cancellation, std::function<void()>([settlement] {
                       settlement->request(EngineCommandCooperativeCancellationReason::taskCancellation);
                     }));
  }

  // 8. Start the child.
  StartingRun starting;
  if (!starting.admitted()) return std::unexpected(CancellationError{});
  auto started = platform::spawn(spawn);
  if (!started) return std::unexpected(platformError(started.error()));
  Child child{started->pid, std::make_shared<UniqueFd>(std::move(started->pidfd))};
  InFlightRegistration inFlight(child.pidfd, starting);
  UniqueFd stdoutPipe = std::move(started->stdout_pipe);
  UniqueFd stderrPipe = std::move(started->stderr_pipe);
  UniqueFd stdinPipe = std::move(started->stdin_pipe);
  widenPipe(stdoutPipe);
  widenPipe(stderrPipe);

  // 9.
  if (request.processDidStart) request.processDidStart();

  // 10. Not shielded: cancellation asks for the marker, or sends SIGTERM without one.
  if (!shielded) {
    onCancel.emplace(cancellation, std::function<void()>([settlement, child] {
                       if (settlement) {
                         settlement->request(EngineCommandCooperativeCancellationReason::taskCancellation);
                       } else {
                         terminate(child, 0);
                       }
                     }));
  }

  // 11. The readers.
  std::string stdoutText, stderrText;
  std::thread stdoutReader([&] {
    stdoutText = readText(stdoutPipe.get(), request.stdoutCaptureLimit, request.streamOutput, nullptr, {}, {});
  });
  std::thread stderrReader([&] {
    stderrText = readText(stderrPipe.get(), request.stderrCaptureLimit,
                          request.stderrStreamOutput ? request.stderrStreamOutput : request.streamOutput,
                          request.stderrDataStreamOutput, request.stderrCaptureExcludedLinePrefixes,
                          request.stderrStreamExcludedLinePrefixes);
  });

  // 12. The input writer starts once the wait is armed.
  std::optional<EngineCommandError> writeError;
  bool ownsCooperativeSettlementRequest = false;
  std::thread writer;
  auto armed = [&] {
    if (!request.standardInput || !stdinPipe.valid()) return;
    writer = std::thread([&] {
      if (!cancellation.stop_requested()) {
        const int error = writeAll(stdinPipe.get(), *request.standardInput);
        if (error != 0) {
          if (settlement) {
            ownsCooperativeSettlementRequest =
                settlement->request(EngineCommandCooperativeCancellationReason::standardInputFailure);
          } else {
            terminate(child, 0);
          }
          writeError = EngineCommandError{EngineCommandError::StandardInputWriteFailed{std::strerror(error)}};
        }
      }
      stdinPipe.reset();
    });
  };

  // 13. Wait, then collect the writer and both readers.
  const ProcessWaitResult waited = wait(child, deadline, armed, settlement);
  if (writer.joinable()) writer.join();
  stdoutReader.join();
  stderrReader.join();
  const double duration = secondsSince(start);
  onCancel.reset();

  // 14. The outcome; the terminal result wins only in shielded mode.
  const bool cancelled = cancellation.stop_requested();
  if (writeError) {
    const bool counts = settlement ? ownsCooperativeSettlementRequest : (!cancelled && !waited.didTimeOut);
    if (counts) return std::unexpected(*writeError);
  }
  if (cancelled && !shielded) return std::unexpected(CancellationError{});
  if (waited.didTimeOut && !shielded) return std::unexpected(EngineCommandError{EngineCommandError::TimedOut{}});
  if (waited.exitStatus != 0) {
    return std::unexpected(EngineCommandError{EngineCommandError::NonZeroExit{
        waited.exitStatus,
        CommandOutputRetention::bounded(stderrText + "\n" + stdoutText, CommandOutputRetention::maximumUTF8Bytes)}});
  }
  return EngineCommandResult{0, std::move(stdoutText), std::move(stderrText), duration};
}

EngineResult<EngineStreamingCommandResult> EngineCommandRunner::runStreaming(const EngineStreamingRunRequest& request,
                                                                             std::stop_token cancellation) {
  if (request.workingDirectory && !exists(*request.workingDirectory)) {
    return std::unexpected(EngineCommandError{EngineCommandError::InvalidWorkingDirectory{*request.workingDirectory}});
  }
  platform::SpawnRequest spawn =
      childRequest(request.executableURL, request.arguments, request.workingDirectory, request.environment);
  const bool fedInput = request.standardInputChunks || request.standardInputOpened;
  spawn.in = fedInput ? platform::Stdio::pipe() : platform::Stdio::inherit();

  const std::uint64_t start = uptimeNanoseconds();
  const auto deadline = timeoutDeadline(request.timeoutSeconds);
  StartingRun starting;
  if (!starting.admitted()) return std::unexpected(CancellationError{});
  auto started = platform::spawn(spawn);
  if (!started) return std::unexpected(platformError(started.error()));
  Child child{started->pid, std::make_shared<UniqueFd>(std::move(started->pidfd))};
  InFlightRegistration inFlight(child.pidfd, starting);
  UniqueFd stdoutPipe = std::move(started->stdout_pipe);
  UniqueFd stderrPipe = std::move(started->stderr_pipe);
  UniqueFd stdinPipe = std::move(started->stdin_pipe);
  // Room for the engine to write ahead while a chunk is handled: with the default 64 KiB a fast
  // stream waits on every chunk the app decodes. A host that refuses keeps the default.
  if (stdoutPipe.valid()) (void)::fcntl(stdoutPipe.get(), F_SETPIPE_SZ, 1 << 20);

  if (request.standardInputOpened && stdinPipe.valid()) {
    // Room for every line a caller may have outstanding, so a write never waits on the child.
    (void)::fcntl(stdinPipe.get(), F_SETPIPE_SZ, 1 << 20);
    (void)::fcntl(stdinPipe.get(), F_SETFL, ::fcntl(stdinPipe.get(), F_GETFL) | O_NONBLOCK);
    request.standardInputOpened(EngineStandardInput(std::move(stdinPipe)));
  }

  // 7. The input writer: chunks in order until the stream ends, a write fails or it is stopped.
  std::stop_source writerStop;
  std::thread writer;
  if (request.standardInputChunks && stdinPipe.valid()) {
    writer = std::thread([&, token = writerStop.get_token()] {
      while (!token.stop_requested()) {
        auto chunk = request.standardInputChunks(token);
        if (!chunk || token.stop_requested()) break;
        if (writeAll(stdinPipe.get(), *chunk) != 0) {
          sendSignal(*child.pidfd, SIGTERM);
          break;
        }
      }
      stdinPipe.reset();
    });
  }

  // 8. Cancellation: SIGTERM now, SIGKILL after the grace.
  const double grace = request.terminationGraceSeconds > 0 ? request.terminationGraceSeconds : 0;
  std::stop_callback<std::function<void()>> onCancel(
      cancellation, std::function<void()>([child, grace] { terminate(child, grace); }));

  // 9. The forwarder, the tail reader and the waiter.
  std::thread forwarder([&] {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const std::string_view chunk = readChunk(stdoutPipe.get(), buffer);
      if (chunk.empty()) break;
      if (request.stdoutChunk) request.stdoutChunk(chunk);
    }
  });
  std::string stderrBytes;
  std::thread tailReader([&] {
    stderrBytes = readBoundedData(stderrPipe.get(), std::max<std::int64_t>(request.stderrCaptureLimit, 0), nullptr);
  });
  const ProcessWaitResult waited = wait(
      child, deadline, [] {}, nullptr);

  // 10. Stop the writer, then collect the readers.
  writerStop.request_stop();
  if (writer.joinable()) writer.join();
  forwarder.join();
  tailReader.join();
  // 11.
  std::string tail = decodeUTF8Lossy(stderrBytes);
  const double duration = secondsSince(start);

  if (cancellation.stop_requested()) return std::unexpected(CancellationError{});
  if (waited.didTimeOut) return std::unexpected(EngineCommandError{EngineCommandError::TimedOut{}});
  if (waited.exitStatus != 0) {
    std::string text = unicode::characterCount(tail) > 12000 ? unicode::characterSuffix(tail, 12000) : tail;
    return std::unexpected(EngineCommandError{EngineCommandError::NonZeroExit{waited.exitStatus, std::move(text)}});
  }
  return EngineStreamingCommandResult{0, std::move(tail), duration};
}

std::size_t EngineCommandRunner::runsInFlight() {
  auto& runs = inFlightRuns();
  std::lock_guard lock(runs.mutex);
  return runs.pidfds.size();
}

std::size_t EngineCommandRunner::endAllRunsInFlight() {
  auto& runs = inFlightRuns();
  std::lock_guard lock(runs.mutex);
  for (const auto& [id, pidfd] : runs.pidfds) sendSignal(*pidfd, SIGKILL);
  return runs.pidfds.size();
}

void EngineCommandRunner::endAllRunsForExit(std::chrono::milliseconds wait) {
  {
    auto& runs = inFlightRuns();
    std::lock_guard lock(runs.mutex);
    runs.closed = true;
    for (const auto& [id, pidfd] : runs.pidfds) sendSignal(*pidfd, SIGKILL);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto pending = [] {
    auto& runs = inFlightRuns();
    std::lock_guard lock(runs.mutex);
    return runs.pidfds.size() + runs.starting;
  };
  while (pending() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace velmora::mac
