/*
 * Drives the watcher against a real temporary project and checks what it leaves in the shared
 * journal, the signal and its own failure state. Ordinary changes are written and then flushed,
 * which makes their results readable. Compiler writes need a window instead: begin, authorize,
 * activate, write, create the terminal canary, close, finalize, with the token handed from step to
 * step. The tests break that order, write on the wrong side of a bound, or disturb the watch
 * itself, and check the refusal. The last test feeds the reconciliation rule with literal events
 * and no watcher.
 */
#include "jps_watch/macos_source_watcher.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "jps_watch/generation_write_window.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

class MacSourceWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `gen/owned` lies inside the watched `gen`, so the same kind of write can be tested as a
    // generation input or as a protected output, depending on the directory.
    for (const char* directory : {"src/pkg", "out", "gen/owned", "system/compile-server/p"}) {
      fs::create_directories(project / directory);
    }
    // The file exists before a watcher starts, so a later rewrite is a change of content and not a
    // new name.
    std::ofstream(project / "src/pkg/A.java") << "class A {}";
    launch.project_root = project;
    launch.compile_server_root = project / "system/compile-server";
    launch.fs_state_path = project / "system/compile-server/p/fs_state.dat";
    // The checkpoint lies beside the project, outside the watched tree.
    launch.checkpoint_path = fs::canonical(dir.path()) / "checkpoint";
    launch.generation_watch_roots = {project / "gen"};
    launch.generation_owned_write_roots = {project / "gen/owned"};
  }
  // ASSERT macros need a void function, so a failed start is recorded with EXPECT and returned as
  // null; callers must assert the pointer before using it. Every watcher started by one test gets
  // the same journal and signal.
  std::shared_ptr<MacSourceWatcher> start(platform::FileEventStreamOptions stream = {}) {
    auto started = start_watcher_with_restart_resume(launch, {project / "src"}, {project / "out"}, journal, signal,
                                                     std::move(stream));
    EXPECT_TRUE(started) << started.error().message;
    return started ? started->watcher : nullptr;
  }
  // Copies the state under the journal's lock, so a test can go on reading one consistent snapshot
  // after the lock is released.
  SourceJournalState journal_state() {
    std::lock_guard guard(journal->lock);
    return journal->state;
  }
  // Begun, authorized and activated, as a request's COMMIT leaves it.
  GenerationWindowToken activated(MacSourceWatcher& watcher) {
    // Each step returns the token for the next one, so the result replaces the earlier token
    // instead of being dropped.
    auto token = watcher.begin_generation_write_window(GenerationWindowPurpose::Active);
    EXPECT_TRUE(token) << token.error().text();
    token = watcher.authorize_generation_write_window(*token);
    EXPECT_TRUE(token) << token.error().text();
    // Both revisions are read just before activation, with no project write in between, so they
    // describe the state being admitted.
    const std::uint64_t revision = journal_state().revision;
    auto armed = watcher.activate_generation_write_window_for_admission_with_cursor_sample(
        *token, *watcher.generation_revision(), revision, [] { return ok(); });
    EXPECT_TRUE(armed) << armed.error().text();
    return *armed;
  }
  // The builder's terminal canary, as its launcher creates it once its writes are done.
  void prove_canary() { std::ofstream(project / ".velmora-fsevents-barrier" / canary) << "nonce\tterminal\n"; }
  // The canary has to exist before the close, which looks for it by name. Finalizing works on a
  // copy, so the caller's token is untouched. A failed finalize is recorded and yields an empty
  // window, which lets the caller's own checks still run.
  FinalizedGenerationWindow closed_and_finalized(MacSourceWatcher& watcher, const GenerationWindowToken& token) {
    prove_canary();
    auto bound = watcher.close_generation_write_window_at_terminal_bound(token, canary);
    EXPECT_TRUE(bound) << bound.error().text;
    GenerationWindowToken closed = token;
    auto finalized = watcher.finalize_generation_write_window(closed);
    EXPECT_TRUE(finalized) << finalized.error().text();
    return finalized ? std::move(*finalized) : FinalizedGenerationWindow{};
  }
  testing::TempDir dir;
  // Initialized after `dir`, which it reads. The path is canonical because tests compare it with
  // the paths the watcher stores in the journal.
  fs::path project = fs::canonical(dir.path()) / "project";
  NativeWatchLaunch launch;
  std::shared_ptr<SharedSourceJournal> journal = std::make_shared<SharedSourceJournal>();
  std::shared_ptr<std::atomic<bool>> signal = std::make_shared<std::atomic<bool>>(false);
  // A fixed prefix followed by an id; the preload test builds its canary name the same way from
  // its phase.
  std::string canary = ".attestation-terminal-0b0e53a6-4d4e-4a3c-9d0f-3c1d1f0b6a11";
};

TEST_F(MacSourceWatcherTest, AFlushProvesEveryEarlierChangeWasReducedThroughItsOwnMarker) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  struct stat barrier {};
  ASSERT_EQ(::stat((project / ".velmora-fsevents-barrier").c_str(), &barrier), 0);
  // Starting the watcher created this directory. The mask drops the file type but keeps the
  // special bits, so exactly owner-only access is required.
  EXPECT_EQ(barrier.st_mode & 07777, 0700u);
  const std::uint64_t before = watcher->processed_event_id();

  std::ofstream(project / "src/pkg/A.java") << "class A { int x; }";
  auto flushed = watcher->flush_processed_event_id();
  ASSERT_TRUE(flushed) << flushed.error().text();
  EXPECT_GT(*flushed, before);
  const auto state = journal_state();
  // Only the source file is recorded: the flush's own marker was written inside the project too,
  // but must not appear as a source change.
  ASSERT_EQ(state.observations.size(), 1u);
  EXPECT_EQ(state.observations.begin()->first, project / "src/pkg/A.java");
  // The existing file was rewritten in place, so no name appeared or vanished.
  EXPECT_FALSE(state.observations.begin()->second.namespace_changed);
  EXPECT_TRUE(fs::is_empty(project / ".velmora-fsevents-barrier"));  // the marker goes with its flush
}

TEST_F(MacSourceWatcherTest, AWindowCommandOutOfOrderIsRefusedAndEndsTheStream) {
  struct Case {
    const char* name;
    std::function<std::string(MacSourceWatcher&, const GenerationWindowToken&)> command;
    std::string text;
  };
  // Each command runs right after a successful begin, with a token that has been neither
  // authorized nor activated.
  const std::vector<Case> cases{
      {"begin twice",
       [](MacSourceWatcher& watcher, const GenerationWindowToken&) {
         return watcher.begin_generation_write_window(GenerationWindowPurpose::Active).error().text();
       },
       "FSEvents generation-write window is already active"},
      {"flush across a window",
       [](MacSourceWatcher& watcher, const GenerationWindowToken&) {
         return watcher.flush_processed_event_id().error().text();
       },
       "ordinary FSEvents flush cannot cross an active generation-write window"},
      {"close before commit",
       [](MacSourceWatcher& watcher, const GenerationWindowToken& token) {
         return watcher.close_generation_write_window_at_terminal_bound(token, "none").error().text;
       },
       "terminal event bound does not close the exact active generation window"},
  };
  // Every case needs its own watcher, because a refused command invalidates the stream and later
  // flushes and the shutdown fail as well.
  for (const Case& test : cases) {
    auto watcher = start();
    ASSERT_TRUE(watcher);
    auto begun = watcher->begin_generation_write_window(GenerationWindowPurpose::Active);
    ASSERT_TRUE(begun) << begun.error().text();
    EXPECT_EQ(test.command(*watcher, *begun), test.text) << test.name;
    EXPECT_TRUE(watcher->invalidated()) << test.name;
    EXPECT_FALSE(watcher->flush_processed_event_id()) << test.name;
    EXPECT_FALSE(watcher->shutdown_bounded()) << test.name;
  }
}

TEST_F(MacSourceWatcherTest, CompilerWritesInsideAnActivatedWindowAreAdmittedAndOthersAreNot) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  auto begun = watcher->begin_generation_write_window(GenerationWindowPurpose::Active);
  ASSERT_TRUE(begun);
  auto authorized = watcher->authorize_generation_write_window(*begun);
  ASSERT_TRUE(authorized);
  auto armed = watcher->activate_generation_write_window_for_admission_with_cursor_sample(
      *authorized, *watcher->generation_revision(), journal_state().revision, [] { return ok(); });
  ASSERT_TRUE(armed) << armed.error().text();
  std::ofstream(project / "out/A.class") << "class";
  const FinalizedGenerationWindow window = closed_and_finalized(*watcher, *armed);
  // Creating and writing the file may arrive as one event or as several, so the flags are merged
  // before they are compared.
  std::uint32_t flags = 0;
  for (const auto& [event, count] : window.admitted) {
    EXPECT_EQ(event.relative_path(), "out/A.class");
    flags |= event.flags();
  }
  EXPECT_EQ(flags, platform::kFileEventItemCreated | platform::kFileEventItemModified | platform::kFileEventItemIsFile);
  // `boundary` holds protected writes seen before the window was activated and `late` those after
  // its terminal bound; a clean window has neither.
  EXPECT_TRUE(window.boundary.empty());
  EXPECT_TRUE(window.late.empty());
  EXPECT_FALSE(journal_state().rescan);
  // The canary was created after the compiler's write, so each admitted id must lie below the
  // terminal cursor.
  for (const auto& [event, count] : window.admitted) EXPECT_LT(event.event_id(), window.terminal_cursor);

  // With no window an output write is no compiler's.
  std::ofstream(project / "out/B.class") << "class";
  // The flush itself succeeds. The unowned write shows up in the journal as a request for a
  // rescan, with its reason.
  ASSERT_TRUE(watcher->flush_processed_event_id());
  const auto state = journal_state();
  EXPECT_TRUE(state.rescan);
  ASSERT_TRUE(state.pending_rescan);
  EXPECT_EQ(state.pending_rescan->reason, "unowned_compiler_guard");
}

// A replacement builder's preload window: activated by the GO action under the progress lock,
// closed at the phase's terminal canary and finalized against the builder's evidence. Its scratch
// writes give the receipt with the builder's own bound; a write beside the scratch escapes it.
TEST_F(MacSourceWatcherTest, APreloadWindowReconcilesTheBuildersScratchWrites) {
  const fs::path scratch = project / "system/compile-server/p/_temp_";
  // Created before the start, so that making the directory is not itself an event inside the
  // window.
  fs::create_directories(scratch);
  auto watcher = start();
  ASSERT_TRUE(watcher);
  const std::string phase = "0b0e53a6-4d4e-4a3c-9d0f-3c1d1f0b6a11";
  const PreloadWriterIdentity writer{phase, "session", "generation", 4242};
  // Every item-change bit of a file: the builder's evidence covers whatever this stream records.
  const auto evidence = [&](std::string_view relative) {
    // The value 99 travels with the collected evidence and has to come back in the receipt, where
    // `matches` checks it together with the writer.
    CollectedPreloadEvents collected{phase, scratch, 99, {}};
    collected.events.emplace(*canonical_protected_event(project, project / relative, 5, 0x1FF00), 1);
    return collected;
  };
  {
    auto token = watcher->begin_generation_write_window(GenerationWindowPurpose::Preload);
    ASSERT_TRUE(token) << token.error().text();
    auto authorized = watcher->authorize_generation_write_window(*token);
    ASSERT_TRUE(authorized);
    // Only the purpose is altered in this copy. The refusal leaves the watcher usable, since the
    // unaltered token activates right afterwards.
    GenerationWindowToken active = *authorized;
    active.purpose = GenerationWindowPurpose::Active;
    EXPECT_EQ(watcher->activate_preload_write_window(active, *watcher->generation_revision(), [] { return ok(); })
                  .error()
                  .text(),
              "FSEvents activation purpose does not match its journal admission");
    bool went = false;
    // The flag proves that the action really ran before activation returned, and not merely that
    // activation succeeded.
    auto armed = watcher->activate_preload_write_window(*authorized, *watcher->generation_revision(), [&] {
      went = true;
      return ok();
    });
    ASSERT_TRUE(armed) << armed.error().text();
    EXPECT_TRUE(went);
    // Written only after activation, so the event falls inside the window.
    std::ofstream(scratch / "cleanup.bin") << "x";
    const std::string phase_canary = ".attestation-terminal-" + phase;
    std::ofstream(project / ".velmora-fsevents-barrier" / phase_canary) << phase << "\tterminal\n";
    auto closed = watcher->close_generation_write_window_at_terminal_bound(*armed, phase_canary);
    ASSERT_TRUE(closed) << closed.error().text;
    // The bound returned by the close is passed on here, so closing has to come first. The
    // evidence names the same relative path that was just written.
    auto receipt = watcher->finalize_preload_write_window(*armed, writer,
                                                          evidence("system/compile-server/p/_temp_/cleanup.bin"),
                                                          scratch, *closed);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_TRUE(receipt->matches(writer, 99));
    EXPECT_FALSE(journal_state().rescan);
    // The next block uses the same phase and so the same canary name; removing the file lets that
    // block create its canary afresh.
    fs::remove(project / ".velmora-fsevents-barrier" / phase_canary);
  }
  {
    auto token = watcher->begin_generation_write_window(GenerationWindowPurpose::Preload);
    ASSERT_TRUE(token) << token.error().text();
    auto authorized = watcher->authorize_generation_write_window(*token);
    ASSERT_TRUE(authorized);
    auto armed =
        watcher->activate_preload_write_window(*authorized, *watcher->generation_revision(), [] { return ok(); });
    ASSERT_TRUE(armed) << armed.error().text();
    // `p` is the parent of the scratch directory, so this file is protected but not a descendant
    // of `_temp_`.
    std::ofstream(project / "system/compile-server/p/stray.bin") << "x";
    const std::string phase_canary = ".attestation-terminal-" + phase;
    std::ofstream(project / ".velmora-fsevents-barrier" / phase_canary) << phase << "\tterminal\n";
    auto closed = watcher->close_generation_write_window_at_terminal_bound(*armed, phase_canary);
    ASSERT_TRUE(closed) << closed.error().text;
    // The close accepted the window, and the refusal comes only here, where paths are compared
    // with the scratch root. The evidence still names `cleanup.bin` and does not account for the
    // stray file.
    auto receipt = watcher->finalize_preload_write_window(*armed, writer,
                                                          evidence("system/compile-server/p/_temp_/cleanup.bin"),
                                                          scratch, *closed);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().text(), "preload protected evidence escapes its exact scratch descendants");
  }
}

TEST_F(MacSourceWatcherTest, AWriteAfterTheBuildersCanaryCrossesItsBound) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  const GenerationWindowToken token = activated(*watcher);
  std::ofstream(project / "out/A.class") << "class";
  // The order of these writes is the test: `A.class` comes before the canary and is within bounds,
  // `Late.class` comes after it and makes the close fail.
  prove_canary();
  std::ofstream(project / "out/Late.class") << "late";
  EXPECT_EQ(watcher->close_generation_write_window_at_terminal_bound(token, canary).error().text,
            "a protected FSEvents callback crossed the attested terminal bound before close");
  // The failed close also marks the generation as changed and raises the shared signal, so the
  // problem is visible beyond the returned error.
  EXPECT_TRUE(watcher->generation_changed());
  EXPECT_TRUE(signal->load());
}

TEST_F(MacSourceWatcherTest, GenerationInputsRaiseTheSignalAndAnOwnedWriteOutsideAWindowRefusesTheNext) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  const std::uint64_t revision = *watcher->generation_revision();
  std::ofstream(project / "gen/input.xml") << "<x/>";
  ASSERT_TRUE(watcher->flush_processed_event_id());
  EXPECT_TRUE(signal->load());
  // An input change raises the signal and advances the revision, but does not count as a change to
  // the generated binaries.
  EXPECT_FALSE(watcher->generation_changed());
  EXPECT_GT(*watcher->generation_revision(), revision);

  // The same flush after a write to the owned root does mark the generation as changed, and from
  // then on a new window is refused.
  std::ofstream(project / "gen/owned/binary.jar") << "jar";
  ASSERT_TRUE(watcher->flush_processed_event_id());
  EXPECT_TRUE(watcher->generation_changed());
  EXPECT_EQ(watcher->begin_generation_write_window(GenerationWindowPurpose::Active).error().text(),
            "project-local binary generation was invalidated outside an owned build window");
}

TEST_F(MacSourceWatcherTest, AWatchThatCannotBeAddedLosesContinuityAndEveryLaterFlushSaysSo) {
  // The project's directories, the barrier's included, and not one more.
  std::size_t directories = 1;
  // The iterator does not yield the project root, so the count starts at one. SetUp leaves nine
  // directories, and the extra one is for the barrier directory that the start creates, giving a
  // limit of ten.
  for (const auto& entry : fs::recursive_directory_iterator(project)) directories += entry.is_directory();
  auto watcher = start({.watch_limit = directories + 1});
  ASSERT_TRUE(watcher);
  // This directory would need an eleventh watch. Changes below it could go unseen, so continuity
  // is given up instead of reporting a partial history.
  fs::create_directories(project / "src/pkg/new");
  const std::string lost = "FSEvents history has a dropped or wrapped continuity boundary";
  EXPECT_EQ(watcher->flush_processed_event_id().error().text(), lost);
  EXPECT_EQ(watcher->failure()->kind, MacWatcherStartupErrorKind::ContinuityLost);
  const auto state = journal_state();
  EXPECT_TRUE(state.rescan);
  EXPECT_TRUE(state.continuity_lost);
  // The loss is permanent for this watcher: a second flush fails too, although nothing else has
  // changed.
  EXPECT_FALSE(watcher->flush_processed_event_id());
}

TEST_F(MacSourceWatcherTest, AMovedProjectRootInvalidatesTheStream) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  const fs::path moved = fs::canonical(dir.path()) / "moved";
  // The directory keeps its inode and contents and stays inside the temporary directory; only its
  // path changes, and that is enough to end the stream.
  fs::rename(project, moved);
  auto flushed = watcher->flush_processed_event_id();
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(watcher->invalidated());
  EXPECT_EQ(watcher->failure()->message, "FSEvents project root or mount layout changed during observation");
  EXPECT_FALSE(watcher->shutdown_bounded());
}

TEST_F(MacSourceWatcherTest, TheStartRefusesAnOccupiedCheckpointAndFallsBackOnTheWatchLimit) {
  std::ofstream(launch.checkpoint_path) << "{}";
  auto occupied = start_watcher_with_restart_resume(launch, {project / "src"}, {project / "out"}, journal, signal);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().kind, MacWatcherStartupErrorKind::Invalid);
  // The refused start must leave the existing checkpoint file in place.
  EXPECT_TRUE(fs::exists(launch.checkpoint_path));
  // Without this removal the next start would fail on the checkpoint again and never reach the
  // watch limit.
  fs::remove(launch.checkpoint_path);
  // One watch cannot cover the project's nine directories. The error kind differs from the
  // occupied checkpoint's, so a caller can tell a watch that cannot be had from an invalid
  // request.
  auto limited = start_watcher_with_restart_resume(launch, {project / "src"}, {project / "out"}, journal, signal,
                                                   {.watch_limit = 1});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, MacWatcherStartupErrorKind::Unavailable);
}

// A window's reduced writes against what the builder attested.
TEST(AttestationReconciliation, OnlyAnExecutableWindowFullyCoveredByOwnWritesIsOwned) {
  const auto record = [](std::string path, std::uint64_t id, std::uint32_t flags) {
    return CanonicalProtectedEvent(std::move(path), id, flags);
  };
  // The engine saw a single write, with id 10, inside the window from 9 to 20.
  const ProtectedEventMap admitted{{record("out/A.class", 10, 0x11100), 1}};
  BuildMainWriteAttestation own;
  // The attested id 3 differs from the engine's 10 and `B.class` was never admitted, yet the
  // window is owned: ids need not agree, and attested writes may exceed the admitted ones.
  own.own_events = {{record("out/A.class", 3, 0x11100), 1}, {record("out/B.class", 4, 0x11100), 1}};
  BuildMainWriteAttestation external = own;
  external.external_events = {{record("out/A.class", 5, 0x11000), 1}};
  BuildMainWriteAttestation partial;
  // Same path, but the flags lack the 0x100 bit that the admitted event carries, so the write is
  // only partly covered.
  partial.own_events = {{record("out/A.class", 3, 0x11000), 1}};
  using Kind = GenerationWriteAttestationReconciliation::Kind;
  struct Case {
    const char* name;
    bool executable;
    ProtectedEventMap boundary;
    ProtectedEventMap late;
    std::optional<BuildMainWriteAttestation> attestation;
    Kind kind;
    std::string text;
  };
  // The boundary event has id 12, which lies within the window's numbers, and still fails: the map
  // an event was placed in decides, not its id.
  const std::vector<Case> cases{
      {"covered", true, {}, {}, own, Kind::Owned, ""},
      {"external",
       true,
       {},
       {},
       external,
       Kind::Failed,
       "external or subprocess write intersected protected roots after BuildMain attestation was armed"},
      {"unattested",
       true,
       {},
       {},
       std::nullopt,
       Kind::Failed,
       "compiler-owned FSEvents window has no same-JVM writer attestation"},
      {"late",
       true,
       {},
       {{record("out/C.class", 30, 0x11100), 1}},
       own,
       Kind::Failed,
       "a protected FSEvents callback arrived after the attested terminal bound"},
      {"boundary",
       true,
       {{record("out/C.class", 12, 0x11100), 1}},
       {},
       own,
       Kind::Failed,
       "a protected FSEvents callback was admitted before the executable COMMIT floor"},
      {"unactivated",
       false,
       {},
       {},
       own,
       Kind::Failed,
       "protected FSEvents were recorded without an owned write lower bound"},
      {"partial", true, {}, {}, partial, Kind::Mismatch, ""},
  };
  for (const Case& test : cases) {
    // The window excludes 9 and includes 20, as the `(9,20]` in the mismatch text shows.
    const auto result = reconcile_generation_write_attestation_outcome_with_disqualified(
        GenerationWindowPurpose::Active, test.executable, 9, 20, admitted, test.boundary, test.late, test.attestation);
    EXPECT_EQ(result.kind, test.kind) << test.name << ": " << result.text;
    if (test.kind == Kind::Failed) {
      EXPECT_EQ(result.text, test.text) << test.name;
    }
    if (test.kind == Kind::Mismatch) {
      // Only the start of the text is compared, since a path hash follows it. The differing flags
      // make one path count twice: the admitted event is missing from the attestation and the
      // attested one is extra.
      EXPECT_EQ(result.text.rfind("BuildMain OwnEvent projection does not match Engine's protected FSEvents "
                                  "projection; attestation_projection_mismatch_v1 window=(9,20] engine_unique=1 "
                                  "attested_unique=1 missing_unique=1 extra_unique=1 samples=[extra:semantic_flags="
                                  "0x00011000,path_key_sha256=",
                                  0),
                0u)
          << result.text;
    }
  }
}

}  // namespace
}  // namespace velmora::headless_jps
