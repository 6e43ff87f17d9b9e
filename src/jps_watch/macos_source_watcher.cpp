// The native watcher's callers' side: its start, history and replay guard, the bounded shutdown,
// the typed flushes and the generation write windows.

#include "jps_watch/macos_source_watcher.hpp"

#include <future>
#include <thread>

#include "jps_watch/macos_source_watcher_stream.hpp"
#include "jps_watch/preload_observation.hpp"

namespace velmora::headless_jps {

namespace {

using SharedPtr = std::shared_ptr<MacSourceWatcher::Shared>;

// Runs a source watcher from its callers' threads: checks the inputs and starts the stream, waits
// for history, drives the generation-write window and stops the owner. The state sits in one
// Shared block, read under progress_lock or through atomics. Window steps travel as typed commands
// to the stream's owner thread through request_flush_typed, except activation and the settlement
// close, which run on the caller's thread under progress_lock. A window goes through begin,
// authorize, activate, close and finalize in that order, and wait_for_history has to succeed
// before finish_replay_guard can. FlushExchange joins one caller to the owner; its state settles
// whether the answer or the timeout came first.
struct FlushExchange {
  std::promise<FlushAnswer> reply;
  std::atomic<int> state = 0;  // 0 pending, 1 delivered, 2 abandoned
};

// Posts one command to the owner and waits for its answer until a deadline. Flushes run one at a
// time, and a timeout is final: flush_timed_out stays set, so each later call fails at the first
// check instead of queueing behind a stuck owner.
WatcherResult<FlushAnswer> request_flush_typed(const SharedPtr& shared, FlushKind kind) {
  std::lock_guard serial(shared->flush_serialization);
  if (shared->flush_timed_out.load(std::memory_order_acquire)) {
    return std::unexpected(unavailable("FSEvents synchronous flush previously timed out"));
  }
  if (!shared->stream || shared->stream->finished()) {
    return std::unexpected(unavailable("FSEvents run-loop is not alive"));
  }
  // Both sides hold the exchange. A late owner can still touch it after the caller has returned,
  // and a command dropped unrun does not break the promise while the caller waits.
  auto exchange = std::make_shared<FlushExchange>();
  auto future = exchange->reply.get_future();
  // The clock starts only after flush_serialization is held, so time spent waiting behind another
  // caller's flush does not shorten this one.
  const auto deadline = Clock::now() + kFlushDeadline;
  MacSourceWatcher::Shared* raw = shared.get();
  const auto posted = shared->stream->post([raw, exchange, kind, deadline](platform::FileEventStream& owner) {
    // A command that the owner reaches too late does no work and leaves the promise unset; the
    // caller's wait ends at the same deadline.
    if (exchange->state.load() == 2 || Clock::now() >= deadline) return false;
    FlushAnswer answer = raw->run_owner_flush(owner, kind, deadline);
    int pending = 0;
    // Only one side can move state away from 0. If the caller has already written 2, the exchange
    // fails, claimed is false and the answer is dropped.
    const bool claimed = exchange->state.compare_exchange_strong(pending, 1);
    const bool failed = answer.failure.has_value();
    // The stream is invalidated before the reply is set, so a caller that receives a failure
    // already finds the watcher failed. This also happens when the caller has given up.
    if (failed) raw->invalidate_stream(*answer.failure);
    if (claimed) exchange->reply.set_value(std::move(answer));
    // False, the result shutdown_bounded's command also gives before the join, follows an
    // abandoned or failed flush; only a delivered success returns true.
    return claimed && !failed;
  });
  if (!posted) return std::unexpected(unavailable("FSEvents owner command channel is closed"));
  if (future.wait_until(deadline) != std::future_status::ready) {
    int pending = 0;
    // A failed exchange writes the real state into pending. If the owner claimed just at the
    // deadline, pending becomes 1 and the answer is still taken below; if the caller won, pending
    // stays 0 and the timeout is reported.
    exchange->state.compare_exchange_strong(pending, 2);
    if (pending != 1) {
      shared->flush_timed_out.store(true, std::memory_order_release);
      shared->invalidate_nonblocking("FSEvents synchronous flush timed out");
      return std::unexpected(unavailable("FSEvents synchronous flush timed out"));
    }
  }
  FlushAnswer answer = future.get();
  if (answer.failure) return std::unexpected(*answer.failure);
  return answer;
}

}  // namespace

MacSourceWatcher::MacSourceWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

MacSourceWatcher::~MacSourceWatcher() { (void)shutdown_bounded(); }

// Refuses inconsistent inputs first, then fills Shared, and creates the stream last, because
// callbacks may read the fields of Shared as soon as the stream runs.
WatcherResult<std::shared_ptr<MacSourceWatcher>> MacSourceWatcher::start_with_generation(
    MacSourceWatcherInputs inputs) {
  if (!is_concrete_durable_event_id(inputs.since_when)) {
    return std::unexpected(invalid("FSEvents stream requires a concrete durable cursor"));
  }
  // The check looks at the native string because a C string would end at the first NUL and name a
  // different, shorter path.
  if (inputs.identity.device_relative_project.native().find('\0') != std::string::npos) {
    return std::unexpected(invalid("device-relative FSEvents path contains NUL"));
  }
  const auto& ownership = inputs.identity.project_ownership;
  const auto normalized = normalize_absolute_path(ownership.path);
  if (!normalized) return std::unexpected(invalid(normalized.error().text()));
  // The path must already be in normal form: one that normalisation would alter is refused, not
  // corrected. The device is narrowed to 32 bits to compare it with the signed volume_device.
  if (normalized->native() != ownership.path.native() || !ownership.device ||
      static_cast<std::int32_t>(*ownership.device) != inputs.identity.volume_device) {
    return std::unexpected(invalid("FSEvents project-root ownership is inconsistent with its volume"));
  }
  if (!ownership.inode) return std::unexpected(invalid("FSEvents project-root ownership has no inode"));
  // O_NOFOLLOW refuses a symlink as the last component and O_DIRECTORY anything but a directory.
  // The descriptor is later kept in Shared, and O_CLOEXEC keeps it out of programs this process
  // executes.
  platform::UniqueFd root(::open(ownership.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!root) {
    return std::unexpected(
        invalid(fmt::format("cannot bind FSEvents barrier project root: {}", watcher_errno_text(errno))));
  }
  if (auto bound = validate_bound_project_root(ownership.path, root.get(), *ownership.device, *ownership.inode,
                                               inputs.identity.volume_device);
      !bound) {
    return std::unexpected(invalid(bound.error().text()));
  }

  auto shared = std::make_shared<Shared>();
  shared->project_root = ownership.path;
  shared->device_relative_project = inputs.identity.device_relative_project;
  shared->source_roots = PathRootIndex::from(inputs.source_roots);
  shared->watched_roots = PathRootIndex::from(inputs.watched_roots);
  shared->generation_watch_roots = PathRootIndex::from(inputs.generation_watch_roots);
  shared->generation_owned_write_roots = PathRootIndex::from(inputs.generation_owned_write_roots);
  shared->watched_root_list = inputs.watched_roots;
  shared->barrier_directory = ownership.path / kBarrierDirectoryName;
  shared->journal = std::move(inputs.journal);
  shared->change_signal = std::move(inputs.change_signal);
  shared->root_descriptor = std::move(root);
  shared->volume_device = inputs.identity.volume_device;
  shared->progress.start_cursor = inputs.since_when;
  shared->progress.processed_event_id = inputs.since_when;
  shared->progress.replay_bound = inputs.replay_bound;
  // With no watched roots there are no protected writes to prove absent, so the guard starts
  // inactive.
  shared->progress.replay_guard_active = !inputs.watched_roots.empty();

  const auto& barrier = shared->barrier_directory;
  // Overlap counts in both directions. With the project at /p, a source root of /p is refused
  // because it contains the barrier directory, and so is a root inside that directory. The lists
  // are read here again, so they must not be moved out of inputs earlier.
  const auto touches = [&](const fs::path& other) {
    return lies_under_or_equals(barrier, other) || lies_under_or_equals(other, barrier);
  };
  if (std::ranges::any_of(inputs.source_roots, touches) || std::ranges::any_of(inputs.watched_roots, touches)) {
    return std::unexpected(invalid("FSEvents admission barrier overlaps a source, compile-system, or output root"));
  }
  if (auto directory = shared->open_barrier_directory(true); !directory) {
    return std::unexpected(invalid(directory.error().text()));
  }

  // The callback takes a raw pointer because Shared owns the stream; a shared_ptr here would form
  // a cycle and neither would be freed. In return, Shared has to outlive the stream.
  MacSourceWatcher::Shared* raw = shared.get();
  auto stream = platform::FileEventStream::create(
      shared->project_root, [raw](std::span<const platform::FileEventRecord> records) { raw->callback(records); },
      std::move(inputs.stream));
  if (!stream)
    return std::unexpected(
        unavailable(fmt::format("cannot create device-relative FSEvents stream: {}", stream.error().text())));
  shared->stream = std::move(*stream);
  if (auto started = shared->stream->start(); !started) {
    shared->stream.reset();
    return std::unexpected(
        unavailable(fmt::format("cannot start FSEvents run-loop thread: {}", started.error().text())));
  }
  // The constructor is private, so make_shared cannot be used here.
  return std::shared_ptr<MacSourceWatcher>(new MacSourceWatcher(std::move(shared)));
}

WatcherResult<void> MacSourceWatcher::wait_for_history() {
  std::unique_lock guard(shared_->progress_lock);
  // A recorded failure ends the wait early. Otherwise history must be done and no callback
  // running, since a callback still at work could add to what was replayed.
  const bool reached = shared_->progress_changed.wait_for(guard, kHistoryDeadline, [&] {
    return shared_->progress.failure.has_value() || (shared_->progress.history_done && shared_->quiescent_locked());
  });
  // The failure is tested before the timeout, so the caller gets the real cause when both apply.
  if (shared_->progress.failure) return std::unexpected(*shared_->progress.failure);
  if (!reached) return std::unexpected(unavailable("FSEvents history replay did not reach HistoryDone"));
  return {};
}

// Ends the start phase by proving that no protected event was replayed. Any refusal leaves the
// guard active.
WatcherResult<void> MacSourceWatcher::finish_replay_guard() {
  std::lock_guard guard(shared_->progress_lock);
  auto& progress = shared_->progress;
  if (!progress.history_done)
    return std::unexpected(unavailable("FSEvents replay guard cannot finish before HistoryDone"));
  if (!shared_->quiescent_locked()) {
    return std::unexpected(unavailable("FSEvents replay guard cannot finish during a callback"));
  }
  if (progress.failure) return std::unexpected(*progress.failure);
  // A fresh start expects no protected replay: anything collected is an unproved history.
  if (progress.replayed.records != 0 || !progress.replayed.events.empty() || progress.replayed.path_bytes != 0) {
    return std::unexpected(invalid("FSEvents replay protected-event proof is incomplete"));
  }
  progress.replay_guard_active = false;
  return {};
}

// The first call does the work; later calls, including the destructor's, return nullopt at once,
// so only the first caller learns that the stop was not proved.
std::optional<std::string> MacSourceWatcher::shutdown_bounded() {
  std::unique_ptr<platform::FileEventStream> stream;
  {
    std::lock_guard guard(shared_->progress_lock);
    if (shared_->shut_down) return std::nullopt;
    shared_->shut_down = true;
  }
  stream = std::move(shared_->stream);
  if (!stream) return std::nullopt;
  (void)stream->post([](platform::FileEventStream&) { return false; });
  if (stream->join_within(kShutdownDeadline)) return std::nullopt;
  shared_->flush_timed_out.store(true, std::memory_order_release);
  shared_->invalidate_nonblocking("FSEvents bounded shutdown timed out");
  try {
    // Cleanup may outlast the deadline, so it moves to a detached thread. That thread keeps Shared
    // alive because the stream's callback points into it, and the explicit reset destroys the
    // stream before that reference is released.
    std::thread([keep = shared_, owned = std::move(stream)]() mutable { owned.reset(); }).detach();
  } catch (const std::system_error& error) {
    return fmt::format(
        "FSEvents owner did not settle before the bounded shutdown deadline; cannot retain ownership "
        "of timed-out FSEvents flush cleanup: {}",
        error.what());
  }
  return "FSEvents owner did not settle before the bounded shutdown deadline";
}

// The same flush as the startup variant, but the error is reduced to its text; callers that need
// the error kind use the other one.
Result<std::uint64_t> MacSourceWatcher::flush_processed_event_id() {
  auto flushed = flush_processed_event_id_for_startup();
  if (!flushed) return VelmoraError::message(flushed.error().message);
  return *flushed;
}

WatcherResult<std::uint64_t> MacSourceWatcher::flush_processed_event_id_for_startup() {
  auto answer = request_flush_typed(shared_, OrdinaryFlush{});
  if (!answer) return std::unexpected(answer.error());
  return answer->processed;
}

Result<GenerationWindowToken> MacSourceWatcher::begin_generation_write_window(GenerationWindowPurpose purpose) {
  auto answer = request_flush_typed(shared_, BeginWindow{purpose});
  if (!answer) return VelmoraError::message(answer.error().message);
  return answer->token;
}

Result<GenerationWindowToken> MacSourceWatcher::authorize_generation_write_window(const GenerationWindowToken& token) {
  auto answer = request_flush_typed(shared_, AuthorizeWindow{token});
  if (!answer) return VelmoraError::message(answer.error().message);
  return answer->token;
}

std::expected<std::uint64_t, WindowCloseFailure> MacSourceWatcher::close_generation_write_window_at_terminal_bound(
    const GenerationWindowToken& token, const std::string& canary) {
  auto answer = request_flush_typed(shared_, CloseWindow{token, canary});
  if (!answer) {
    // The error kind decides recoverability: ContinuityLost alone sets the flag, so a timeout
    // reported as another kind does not.
    return std::unexpected(
        WindowCloseFailure{.text = answer.error().message,
                           .recoverable = answer.error().kind == MacWatcherStartupErrorKind::ContinuityLost});
  }
  return answer->processed;
}

// Closes the window without a flush, from a sampled device id bounded by what has been reduced. It
// needs the exact current token and a window that has no terminal yet, so a second close is
// refused.
Status MacSourceWatcher::close_generation_write_window_at_settlement(const GenerationWindowToken& token) {
  std::lock_guard guard(shared_->progress_lock);
  auto& progress = shared_->progress;
  if (!progress.window || progress.window->token() != token || progress.window->terminal) {
    return VelmoraError::message("terminal event bound does not close the exact active generation window");
  }
  // The lower bound is the latest stage reached. With start 100, authorization 120 and no
  // activation it is 120; with an activation of 130 it is 130.
  const std::uint64_t lower =
      progress.window->activation.value_or(progress.window->authorization.value_or(progress.window->start));
  progress.window->terminal = TRY(clamp_time_query_cursor_to_processed_boundary(
      TRY(current_device_event_id(shared_->volume_device)), progress.processed_event_id, lower));
  // Adding zero is a read-modify-write, which reads the latest value in the counter's modification
  // order, where a plain load could return an older one.
  progress.window->terminal_admission = shared_->callbacks_begun.fetch_add(0);
  return ok();
}

Result<FinalizedGenerationWindow> MacSourceWatcher::finalize_generation_write_window(
    const GenerationWindowToken& token) {
  auto answer = request_flush_typed(shared_, FinalizeWindow{token});
  if (!answer) return VelmoraError::message(answer.error().message);
  // The purpose is compared as well, so a result for an Active window cannot answer a Preload
  // token.
  if (!answer->finalized || answer->finalized->purpose != token.purpose) {
    return VelmoraError::message("FSEvents owner returned the wrong generation-window final acknowledgement");
  }
  return std::move(*answer->finalized);
}

// Commits a request and arms its window as one step under progress_lock. The checks, the cursor
// sample, the action and the new window fields must stay inside that lock, and the action must not
// take it again.
Result<GenerationWindowToken> MacSourceWatcher::activate_generation_write_window_for_admission_with_cursor_sample(
    const GenerationWindowToken& token, std::uint64_t expected_revision, std::optional<std::uint64_t> frozen_revision,
    const std::function<Status()>& action) {
  const bool preload = token.purpose == GenerationWindowPurpose::Preload;
  // A request commit must name the journal revision it was planned on; a preload has none, and the
  // journal check below is skipped for it.
  if (!preload && !frozen_revision) {
    return VelmoraError::message("JPS request commit has no frozen source-journal revision");
  }
  if (invalidated()) return VelmoraError::message("FSEvents continuity was lost before JPS request commit");
  std::lock_guard guard(shared_->progress_lock);
  auto& progress = shared_->progress;
  // Repeated because continuity may be lost while this thread waits for progress_lock.
  if (invalidated()) return VelmoraError::message("FSEvents continuity was lost at JPS request commit");
  if (progress.failure) return VelmoraError::message(progress.failure->message);
  if (!shared_->quiescent_locked()) {
    return VelmoraError::message("FSEvents callback was in progress at the final JPS request commit boundary");
  }
  // The revision was read earlier through generation_revision, which releases the lock on return,
  // so it has to be compared again here.
  if (shared_->change_signal->load(std::memory_order_acquire) || progress.generation_revision != expected_revision) {
    return VelmoraError::message("JPS generation inputs changed at the final request commit boundary");
  }
  if (generation_changed()) {
    return VelmoraError::message("project-local binary generation was invalidated before JPS request commit");
  }
  if (!progress.window) return VelmoraError::message("FSEvents generation-write window is not active");
  auto& window = *progress.window;
  // The window must be authorized and untouched since: an activation or terminal already set means
  // the token was used before.
  if (window.token() != token || !window.authorization || window.activation || window.activation_admission ||
      window.terminal || window.terminal_admission || window.armed) {
    return VelmoraError::message("FSEvents generation-write activation token does not match the authorized window");
  }
  if (!preload) {
    // The journal lock is taken while progress_lock is held. Code that needs both must keep this
    // order or risk a deadlock.
    std::lock_guard journal(shared_->journal->lock);
    const auto& state = shared_->journal->state;
    if (state.revision != *frozen_revision || state.rescan || state.continuity_lost) {
      return VelmoraError::message("JPS filesystem state changed at the final request commit boundary");
    }
  }
  if (progress.processed_event_id < *window.authorization) {
    return VelmoraError::message("greatest fully reduced FSEvents cursor precedes write authorization");
  }
  // The cursor and the callback count are sampled before the action, so they mark a point that
  // precedes its effects.
  const std::uint64_t activation = TRY(clamp_time_query_cursor_to_processed_boundary(
      TRY(current_device_event_id(shared_->volume_device)), progress.processed_event_id, *window.authorization));
  const std::uint64_t admission = shared_->callbacks_begun.fetch_add(0);
  // A failed action returns here with the window still unarmed, so nothing has to be undone.
  TRY(action());
  // The action has already run at this point, so this error does not mean that the request was not
  // sent.
  if (invalidated()) {
    return VelmoraError::message("FSEvents continuity was lost after JPS request commit and before activation");
  }
  window.activation = activation;
  window.activation_admission = admission;
  window.armed = true;
  return window.token();
}

Result<GenerationWindowToken> MacSourceWatcher::activate_preload_write_window(const GenerationWindowToken& token,
                                                                              std::uint64_t expected_revision,
                                                                              const std::function<Status()>& action) {
  if (token.purpose != GenerationWindowPurpose::Preload) {
    return VelmoraError::message("FSEvents activation purpose does not match its journal admission");
  }
  // Passing no frozen revision is valid only for the Preload purpose, which was checked just
  // above.
  return activate_generation_write_window_for_admission_with_cursor_sample(token, expected_revision, std::nullopt,
                                                                           action);
}

Result<NativePreloadReceipt> MacSourceWatcher::finalize_preload_write_window(const GenerationWindowToken& token,
                                                                            const PreloadWriterIdentity& identity,
                                                                            CollectedPreloadEvents evidence,
                                                                            const fs::path& scratch,
                                                                            std::uint64_t closed_cursor) {
  // The token must be the one returned by activation, since the authorized token has no activation
  // and is not armed. A pid of 1 or less cannot be a builder: 1 is the system's first process, and
  // zero or negative values do not name a single process.
  if (token.purpose != GenerationWindowPurpose::Preload || !token.activation || !token.armed ||
      identity.phase != evidence.phase || evidence.scratch != scratch || identity.pid <= 1) {
    return VelmoraError::message("preload evidence does not match its activated native phase");
  }
  auto answer = request_flush_typed(shared_, FinalizeWindow{token});
  if (!answer) return VelmoraError::message(answer.error().message);
  if (!answer->finalized) return VelmoraError::message("native preload window did not finalize");
  return reconcile_preload_evidence(shared_->project_root, token, identity, std::move(evidence), scratch,
                                    *answer->finalized, closed_cursor);
}

void MacSourceWatcher::invalidate(std::string text) { shared_->invalidate_stream(unavailable(std::move(text))); }

const fs::path& MacSourceWatcher::project_root() const noexcept { return shared_->project_root; }

// The number is a snapshot that can be stale once the lock is released; activation takes it as
// expected_revision and compares it again.
Result<std::uint64_t> MacSourceWatcher::generation_revision() const {
  if (invalidated()) return VelmoraError::message("FSEvents continuity was lost before generation revalidation");
  std::lock_guard guard(shared_->progress_lock);
  return shared_->progress.generation_revision;
}

bool MacSourceWatcher::generation_changed() const noexcept {
  return shared_->generation_changed.load(std::memory_order_acquire);
}
bool MacSourceWatcher::invalidated() const noexcept { return shared_->invalidated.load(std::memory_order_acquire); }

std::optional<MacWatcherStartupError> MacSourceWatcher::failure() const {
  std::lock_guard guard(shared_->progress_lock);
  return shared_->progress.failure;
}

std::uint64_t MacSourceWatcher::processed_event_id() const {
  std::lock_guard guard(shared_->progress_lock);
  return shared_->progress.processed_event_id;
}

const std::shared_ptr<std::atomic<bool>>& MacSourceWatcher::change_signal() const noexcept {
  return shared_->change_signal;
}

}  // namespace velmora::headless_jps
