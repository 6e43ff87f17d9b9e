#pragma once
// The native source watcher of one project: one file-event stream over the project tree on its
// owner thread "velmora-jps-fsevents", whose records are reduced into source-journal observations,
// rescan marks, protected events (writes under the compiler's roots) and the generation signals.
// Synchronous flushes prove that every change made before them was reduced: the owner creates a
// marker in the project's barrier directory and waits until that marker's record came back. The
// generation-write window of one request lives in the watcher and moves only through flushes,
// except its activation, which the caller runs under the progress lock. Ids are this process's
// own (the stream keeps no history), so a fresh start is the only start.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jps_records/status_records.hpp"
#include "jps_watch/macos_buildmain_attestation.hpp"
#include "jps_watch/macos_fsevents.hpp"
#include "jps_watch/protected_events.hpp"
#include "jps_watch/source_journal.hpp"
#include "platform/file_event_stream.hpp"

namespace velmora::headless_jps {

template <typename T>
using WatcherResult = std::expected<T, MacWatcherStartupError>;

inline constexpr std::string_view kBarrierDirectoryName = ".velmora-fsevents-barrier";
// The builder's terminal canary in that directory: this prefix and its attestation nonce.
inline constexpr std::string_view kTerminalCanaryPrefix = ".attestation-terminal-";

struct GenerationWindowToken {
  std::optional<std::uint64_t> authorization;
  std::optional<std::uint64_t> activation;
  std::uint64_t sequence = 0;
  std::uint64_t start = 0;
  bool armed = false;
  GenerationWindowPurpose purpose = GenerationWindowPurpose::Active;
  bool operator==(const GenerationWindowToken&) const = default;
};

struct FinalizedGenerationWindow {
  std::uint64_t terminal_cursor = 0;
  ProtectedEventMap admitted;
  ProtectedEventMap boundary;
  ProtectedEventMap late;
  GenerationWindowPurpose purpose = GenerationWindowPurpose::Active;
};

// A close that failed: `recoverable` when the stream lost continuity (and nothing else).
struct WindowCloseFailure {
  std::string text;
  bool recoverable = false;
};

struct MacSourceWatcherInputs {
  VolumeIdentity identity;
  std::vector<std::filesystem::path> source_roots;
  std::vector<std::filesystem::path> watched_roots;  // the compiler-written roots
  std::vector<std::filesystem::path> generation_watch_roots;
  std::vector<std::filesystem::path> generation_owned_write_roots;
  std::shared_ptr<std::atomic<bool>> change_signal;
  std::shared_ptr<SharedSourceJournal> journal;
  std::uint64_t since_when = 0;
  std::uint64_t replay_bound = 0;
  platform::FileEventStreamOptions stream;
};

class MacSourceWatcher {
 public:
  static WatcherResult<std::shared_ptr<MacSourceWatcher>> start_with_generation(MacSourceWatcherInputs inputs);
  // Runs the bounded shutdown and drops its result.
  ~MacSourceWatcher();
  MacSourceWatcher(const MacSourceWatcher&) = delete;
  MacSourceWatcher& operator=(const MacSourceWatcher&) = delete;

  // Until history-done was reduced and no callback runs, at most 15 seconds.
  WatcherResult<void> wait_for_history();
  // A fresh start expects nothing replayed.
  WatcherResult<void> finish_replay_guard();
  // Stops the owner within 3 seconds; a text says why the stop is not proved.
  std::optional<std::string> shutdown_bounded();

  Result<std::uint64_t> flush_processed_event_id();
  WatcherResult<std::uint64_t> flush_processed_event_id_for_startup();

  Result<GenerationWindowToken> begin_generation_write_window(GenerationWindowPurpose purpose);
  Result<GenerationWindowToken> authorize_generation_write_window(const GenerationWindowToken& token);
  // The builder's bound names an event of its own capture, which this stream cannot number; the
  // builder proves it with a canary file `canary` in the barrier directory, whose creation this
  // stream reduced too, so the terminal cursor is that record's id. Returns the cursor.
  std::expected<std::uint64_t, WindowCloseFailure> close_generation_write_window_at_terminal_bound(
      const GenerationWindowToken& token, const std::string& canary);
  // The broker's close at exact child settlement when no bound was announced: the processed
  // cursor, on the caller's thread.
  Status close_generation_write_window_at_settlement(const GenerationWindowToken& token);
  Result<FinalizedGenerationWindow> finalize_generation_write_window(const GenerationWindowToken& token);
  // On the caller's thread under the progress lock, across `action` (one short write).
  Result<GenerationWindowToken> activate_generation_write_window_for_admission_with_cursor_sample(
      const GenerationWindowToken& token, std::uint64_t expected_revision, std::optional<std::uint64_t> frozen_revision,
      const std::function<Status()>& action);
  // The same activation for a replacement builder's preload window; the action is PRELOAD_GO.
  Result<GenerationWindowToken> activate_preload_write_window(const GenerationWindowToken& token,
                                                              std::uint64_t expected_revision,
                                                              const std::function<Status()>& action);
  // Finalizes the preload window closed at `closed_cursor` (the id at which this stream saw the
  // builder's terminal canary of the phase) and reconciles it with the builder's evidence.
  Result<NativePreloadReceipt> finalize_preload_write_window(const GenerationWindowToken& token,
                                                            const PreloadWriterIdentity& identity,
                                                            CollectedPreloadEvents evidence,
                                                            const std::filesystem::path& scratch,
                                                            std::uint64_t closed_cursor);
  // Marks the stream failed for good: the watcher refuses further work and is replaced.
  void invalidate(std::string text);
  const std::filesystem::path& project_root() const noexcept;

  Result<std::uint64_t> generation_revision() const;
  bool generation_changed() const noexcept;
  bool invalidated() const noexcept;
  std::optional<MacWatcherStartupError> failure() const;
  std::uint64_t processed_event_id() const;
  const std::shared_ptr<std::atomic<bool>>& change_signal() const noexcept;

  struct Shared;

 private:
  explicit MacSourceWatcher(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// Empties a retired watcher's journal, or says it is still held.
Status reset_source_journal_nonblocking(SharedSourceJournal& journal);

// The broker's native start: no restart checkpoint is ever published here, so an absent file is
// a fresh start (reason 1) and any occupant refuses the start; the occupant is never removed.
struct NativeWatcherStart {
  std::shared_ptr<MacSourceWatcher> watcher;
  bool rescan_required = true;
  HeadlessJpsRestartReason restart_reason = HeadlessJpsRestartReason::AbsentOrLegacyCheckpoint;
};

WatcherResult<NativeWatcherStart> start_watcher_with_restart_resume(
    const NativeWatchLaunch& launch, const std::vector<std::filesystem::path>& source_roots,
    const std::vector<std::filesystem::path>& output_roots, std::shared_ptr<SharedSourceJournal> journal,
    std::shared_ptr<std::atomic<bool>> change_signal, platform::FileEventStreamOptions stream = {});

// After a recorded continuity recovery: a new watcher over the retired one's emptied journal. With
// no history to replay from the bound, it starts at the current id, as a fresh start does.
Result<std::shared_ptr<MacSourceWatcher>> start_replacement_watcher_from_terminal_bound(
    const NativeWatchLaunch& launch, const std::vector<std::filesystem::path>& source_roots,
    const std::vector<std::filesystem::path>& output_roots, std::shared_ptr<SharedSourceJournal> journal,
    std::shared_ptr<std::atomic<bool>> change_signal, std::uint64_t terminal_bound,
    platform::FileEventStreamOptions stream = {});

}  // namespace velmora::headless_jps
