/*
 * Runs the compiler-preload handover against real files: a test builds a temporary home and
 * project, calls a take-over, restore, launch or disable function, and compares the settings file
 * and the provenance record with what it expects. The record keeps the original entry that a
 * restore needs, and its phase tells whether the change is finished. Several tests write the
 * record directly to start from a half-finished change. Refusals have to leave existing files as
 * they were. Where a function takes a Studio scan, the test supplies the result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_accelerator/compiler_preload_handover.hpp"
#include "build_accelerator/provenance.hpp"
#include "build_accelerator/report.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_accelerator {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file_creating_parents;

// A scan that found no Studio: the guard lets the change through.
Result<StudioProcessScan> no_studio() { return StudioProcessScan{}; }

// Has a Registry component but no `compiler.process.preload` entry, so the original to record is
// an absent entry. The second component and the spacing show whether a restore keeps the rest of
// the file.
const std::string kUserSettings =
    "<application>\n  <component name=\"Registry\">\n    <entry key=\"other\" value=\"1\" />\n  </component>\n"
    "  <component name=\"Ui\" />\n</application>\n";

// `dir` is declared first because `home` and `root` are built from it. The methods pass this home
// explicitly, which puts locks under the temporary directory.
struct PreloadProject {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = testing::write_build_project(dir / "project");
  PreloadProject() { fs::create_directory(home); }
  // Dereferences the result without a check, so it serves only projects that resolve.
  BuildAcceleratorContext context() const { return *resolve_context(root, home); }
  fs::path settings() const { return context().settings_path; }
  fs::path state() const { return context().state_path; }
  std::string settings_text() const { return fs::exists(settings()) ? read_file(settings()) : "<none>"; }
  // An unreadable record fails the test and gives nullopt, while an absent one gives nullopt
  // quietly. Callers that dereference the result need a record on disk.
  std::optional<BuildAcceleratorProvenance> provenance() const {
    auto loaded = read_provenance(context());
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded && *loaded ? std::optional((*loaded)->provenance) : std::nullopt;
  }
  Result<BuildAcceleratorReport> take_over() const {
    return activate_compiler_preload_for_healthy_broker(root, no_studio, home);
  }
  Result<BuildAcceleratorReport> restore(bool dry_run = false) const {
    return restore_compiler_preload_after_broker(root, dry_run, home);
  }
  // Leaves the settings file alone, so a test can pair any phase and original with any settings
  // text, such as a change stopped halfway. A take-over writes its record with the same encoding.
  void write_provenance(BuildAcceleratorTransactionPhase phase, BuildAcceleratorOriginalState original) const {
    BuildAcceleratorProvenance record;
    record.project_root_id = context().project_id;
    record.phase = phase;
    record.original = std::move(original);
    write_file_creating_parents(state(), encode_provenance(record));
  }
  fs::path lock_dir() const { return home / ".velmora/velmora-build-accelerator-locks"; }
};

TEST(CompilerPreloadHandover, TakeOverRecordsTheOriginalAndEveryRestoreGivesItBackByteForByte) {
  const PreloadProject project;
  write_file_creating_parents(project.settings(), kUserSettings);
  auto first = project.take_over();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->changed);
  EXPECT_NE(project.settings_text().find(std::string(kManagedEntry)), std::string::npos);
  const auto record = project.provenance();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, BuildAcceleratorTransactionPhase::Applied);
  // The settings had no entry for the key, so the recorded XML and value are both empty.
  EXPECT_EQ(record->original, (BuildAcceleratorOriginalState{true, true, std::nullopt, std::nullopt}));
  // The file has to be exactly what the encoder gives for the decoded record, so nothing is lost
  // or added on the way through the reader.
  EXPECT_EQ(read_file(project.state()), encode_provenance(*record));
  EXPECT_EQ(read_file(project.state()).back(), '\n');

  // With the managed entry in place and the record Applied, a repeated take-over succeeds and
  // reports that nothing changed.
  auto second = project.take_over();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->changed);
  EXPECT_TRUE(second->compiler_preload_managed);
  EXPECT_TRUE(second->compiler_preload_disabled);

  // A restore puts back the settings and also removes the record, after which the project no
  // longer counts as managed.
  auto restored = project.restore();
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(restored->changed);
  EXPECT_EQ(project.settings_text(), kUserSettings);
  EXPECT_FALSE(fs::exists(project.state()));
  EXPECT_FALSE(restored->compiler_preload_managed);
}

// This entry has no space before `/>`. The recorded original is the raw XML, because the value
// `false` alone could not bring that spelling back.
TEST(CompilerPreloadHandover, AUsersOwnFalseEntryIsRecordedAndPutBack) {
  const PreloadProject project;
  const std::string user = "<application>\n  <component name=\"Registry\">\n    "
                           "<entry key=\"compiler.process.preload\" value=\"false\"/>\n  </component>\n</application>\n";
  write_file_creating_parents(project.settings(), user);
  ASSERT_TRUE(project.take_over());
  EXPECT_EQ(project.provenance()->original.entry_xml, R"(<entry key="compiler.process.preload" value="false"/>)");
  // The text changes even though the user had already set the value to false, since ownership is
  // shown by the exact managed entry and not by the value.
  EXPECT_NE(project.settings_text(), user);
  ASSERT_TRUE(project.restore());
  EXPECT_EQ(project.settings_text(), user);
}

// A missing file is an original state too. The take-over creates the settings file, so the restore
// has to delete it; an empty document left behind would differ from what was there before.
TEST(CompilerPreloadHandover, NoFileBecomesTheManagedDocumentAndIsRemovedAgain) {
  const PreloadProject project;
  ASSERT_TRUE(project.take_over());
  EXPECT_TRUE(fs::exists(project.settings()));
  ASSERT_TRUE(project.restore());
  EXPECT_FALSE(fs::exists(project.settings()));
  EXPECT_FALSE(fs::exists(project.state()));
}

TEST(CompilerPreloadHandover, DriftAndAStudioOfTheProjectStopTheTakeOverWritingNothing) {
  const PreloadProject project;
  // The record below says that the original had no entry, yet the file holds one that is not the
  // managed text either. It matches neither side of the change, so its owner is unknown and the
  // take-over must not replace it, although the value is already `false`.
  const std::string drifted = "<application><component name=\"Registry\">"
                              "<entry key=\"compiler.process.preload\" value=\"false\"/></component></application>";
  write_file_creating_parents(project.settings(), drifted);
  project.write_provenance(BuildAcceleratorTransactionPhase::Prepared, {true, true, std::nullopt, std::nullopt});
  const std::string before = read_file(project.state());
  auto refused = project.take_over();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Build Accelerator found external drift in its owned `compiler.process.preload` "
                                    "entry in `" + project.settings().string() + "`; recovery provenance was preserved");
  EXPECT_EQ(project.settings_text(), drifted);
  EXPECT_EQ(read_file(project.state()), before);

  const PreloadProject studio_open;
  // The refusal prints the canonical root, so the expected path is resolved as well; a temporary
  // directory may lie behind a symbolic link.
  const std::string canonical = fs::canonical(studio_open.root).string();
  const StudioProcessScanner own_studio = [&]() -> Result<StudioProcessScan> {
    return StudioProcessScan{1, {{4711, canonical}}};
  };
  auto closed = activate_compiler_preload_for_healthy_broker(studio_open.root, own_studio, studio_open.home);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "close Studio before changing Build Accelerator for `" + canonical + "` (PID4711)");
  // Neither file exists because the Studio check comes before the first write.
  EXPECT_FALSE(fs::exists(studio_open.settings()));
  EXPECT_FALSE(fs::exists(studio_open.state()));
}

// Prepared with the original still in place is a take-over that stopped before writing its entry.
// The next one can continue, because the current text matches the recorded original: it writes the
// entry and promotes the record to Applied.
TEST(CompilerPreloadHandover, APreparedRecordIsPromotedOrCompletedByTheNextTakeOver) {
  const PreloadProject project;
  write_file_creating_parents(project.settings(), kUserSettings);
  project.write_provenance(BuildAcceleratorTransactionPhase::Prepared, {true, true, std::nullopt, std::nullopt});
  auto completed = project.take_over();
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_TRUE(completed->changed);
  EXPECT_EQ(project.provenance()->phase, BuildAcceleratorTransactionPhase::Applied);
  EXPECT_NE(project.settings_text().find(std::string(kManagedEntry)), std::string::npos);
}

TEST(CompilerPreloadHandover, TheRestoreGuardNeverWaitsAndADryRunCreatesNoLock) {
  const PreloadProject project;
  auto yielded = yield_compiler_preload_for_studio(project.root, true, no_studio, project.home);
  ASSERT_TRUE(yielded) << yielded.error().text();
  EXPECT_EQ(yielded->message,
            "Dry run: would stop the standalone Build Accelerator broker and restore Studio compiler preload before "
            "launching the visible IDE; no process or file was changed.");
  // Taking a lock would create this directory, so its absence shows that the dry run took none.
  EXPECT_FALSE(fs::exists(project.lock_dir()));

  // Holding the lock by name plays the part of another operation in progress. The guard then
  // answers with a success that has no value, which a caller has to tell apart from an error.
  auto held = BuildAcceleratorLock::try_acquire_named(project.context(), "lock");
  ASSERT_TRUE(held && *held);
  auto busy = try_acquire_compiler_preload_restore_guard(project.root, project.home);
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_FALSE(busy->has_value());
  // Frees the lock so that the guard can be taken. Nothing has been taken over in this project,
  // hence the restore through the guard reports no change.
  held->reset();
  auto guard = try_acquire_compiler_preload_restore_guard(project.root, project.home);
  ASSERT_TRUE(guard && *guard);
  auto restored = (*guard)->restore();
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_FALSE(restored->changed);
}

// The launch transitions, each from a fresh project.
TEST(CompilerPreloadHandover, VerifiedLaunchTransitions) {
  // The separate closing tag is a spelling that differs from the managed entry and from the short
  // form, so the comparison after the launch shows that the recorded text itself was put back.
  const std::string user_false = "<application>\n  <component name=\"Registry\">\n    "
                                 "<entry key=\"compiler.process.preload\" value=\"false\"></entry>\n  </component>\n"
                                 "</application>\n";
  {  // Marking pending over an applied suppression demotes it; nothing else changes.
    const PreloadProject project;
    ASSERT_TRUE(project.take_over());
    const std::string managed = project.settings_text();
    // The flag is true because the suppression belongs to the accelerator; the blocks about a
    // user's own entry pass false. Going back to Prepared marks the change as unfinished for as
    // long as the launch runs.
    auto marked = mark_reconciliation_pending_for_verified_new_ide_launch(project.root, true, project.home);
    ASSERT_TRUE(marked) << marked.error().text();
    EXPECT_TRUE(marked->changed);
    EXPECT_EQ(project.provenance()->phase, BuildAcceleratorTransactionPhase::Prepared);
    EXPECT_EQ(project.settings_text(), managed);
    // Marking a record that is already Prepared still reports a change, so `changed` does not tell
    // a first marking from a repeated one.
    auto again = mark_reconciliation_pending_for_verified_new_ide_launch(project.root, true, project.home);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->changed);
    // Ends the pending stage. The managed entry stayed in the file throughout, and the record
    // becomes Applied again.
    auto reapplied = reapply_enabled_for_verified_new_ide_launch(project.root, true, project.home);
    ASSERT_TRUE(reapplied) << reapplied.error().text();
    EXPECT_EQ(project.provenance()->phase, BuildAcceleratorTransactionPhase::Applied);
  }
  {  // A user's own "true" cannot be preserved as a suppression.
    const PreloadProject project;
    write_file_creating_parents(project.settings(),
                                "<application><component name=\"Registry\"><entry key=\"compiler.process.preload\" "
                                "value=\"true\"/></component></application>");
    auto refused = mark_reconciliation_pending_for_verified_new_ide_launch(project.root, false, project.home);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "Build Accelerator could not preserve the previously user-owned compiler preload suppression during "
              "verified Studio launch for `" + fs::canonical(project.root).string() + "`");
  }
  {  // The user's own "false" rides through the launch and comes back exactly.
    const PreloadProject project;
    write_file_creating_parents(project.settings(), user_false);
    // The user's entry goes into the record and the managed text takes its place for the launch.
    // The phase remembers that this suppression is only borrowed, which is why the report says it
    // is not managed while the managed entry is in the file.
    auto marked = mark_reconciliation_pending_for_verified_new_ide_launch(project.root, false, project.home);
    ASSERT_TRUE(marked) << marked.error().text();
    EXPECT_EQ(project.provenance()->phase, BuildAcceleratorTransactionPhase::LaunchPendingUnownedFalse);
    EXPECT_NE(project.settings_text().find(std::string(kManagedEntry)), std::string::npos);
    EXPECT_FALSE(marked->compiler_preload_managed);
    // With false, this call leaves nothing applied: it writes the user's entry back and drops the
    // record.
    auto finished = reapply_enabled_for_verified_new_ide_launch(project.root, false, project.home);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(project.settings_text(), user_false);
    EXPECT_FALSE(fs::exists(project.state()));
  }
  {  // A vanished record stops the re-apply.
    const PreloadProject project;
    // Without a record there is no original to return to, so the call stops rather than write a
    // suppression that could not be undone.
    auto refused = reapply_enabled_for_verified_new_ide_launch(project.root, true, project.home);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Build Accelerator ownership provenance `" + project.state().string() +
                                          "` disappeared during verified Studio launch; compiler preload was not "
                                          "overwritten");
  }
}

TEST(BuildAcceleratorReport, CarriesTheKeysInOrderAndTheBaseStates) {
  const PreloadProject project;
  ASSERT_TRUE(project.take_over());
  // No requested state is passed in, which is why `requested_enabled` comes out as null.
  auto inspected = inspect_from_context(project.context(), std::nullopt, false);
  ASSERT_TRUE(inspected) << inspected.error().text();
  // ordered_json keeps the order of insertion. The plain json type sorts its keys and would hide
  // the order under test.
  const nlohmann::ordered_json json = *inspected;
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema_version", "project_root", "profile_config_path", "settings_path", "state_path",
                      "requested_enabled", "effective_enabled", "phase", "strategy", "ready", "healthy",
                      "fallback_active", "ide_build", "protocol_capability_id", "jdk_version",
                      "generation_fingerprint", "request_kind", "scope_parameter_fingerprint", "fs_needs_rescan",
                      "fs_last_ordinal", "fs_changed_count", "fs_deleted_count", "project_lock_owned",
                      "broker_fence_owned", "compiler_preload_managed", "compiler_preload_disabled",
                      "guidance_managed", "ide_preload_disabled", "managed", "recovery_pending", "current_value",
                      "changed", "dry_run", "warning_codes", "message"}));
  EXPECT_EQ(json["schema_version"], "build_accelerator.v2");
  EXPECT_TRUE(json["requested_enabled"].is_null());
  EXPECT_EQ(json["phase"], "stopped");
  EXPECT_EQ(json["strategy"], "lazy");
  // Two plain strings make an array here; nlohmann builds an object from such a list only when
  // each element is itself a pair that begins with a string. The mismatch code appears because the
  // suppression is applied while the phase is still stopped.
  EXPECT_EQ(json["warning_codes"], (nlohmann::ordered_json{"not_started", "compiler_preload_mismatch"}));
  EXPECT_EQ(json["message"], "Build Accelerator owns a healthy Studio compiler preload suppression.");
}

TEST(BuildAcceleratorTransitions, DisableAndLazyEnableFromEachState) {
  {  // Prepared with the managed entry written: recovery pending, restored by the disable.
    const PreloadProject project;
    write_file_creating_parents(project.settings(), kUserSettings);
    ASSERT_TRUE(project.take_over());
    const BuildAcceleratorIdeaState applied = *read_build_accelerator_idea_state(project.context());
    // Keeps the recorded original and only sets the phase back, as if a take-over had written its
    // entry and stopped before promoting the record.
    project.write_provenance(BuildAcceleratorTransactionPhase::Prepared, applied.provenance->provenance.original);
    const BuildAcceleratorIdeaState state = *read_build_accelerator_idea_state(project.context());
    // The entry and the record come from one read of the state. An unfinished record decides the
    // phase, and its warning comes before the mismatch.
    const BuildAcceleratorReport base = report(project.context(), state.observed, state.provenance, false, false, false, "");
    EXPECT_EQ(base.strategy, "disabled");
    EXPECT_EQ(base.phase, BuildAcceleratorPhase::RecoveryPending);
    EXPECT_EQ(base.warning_codes, (std::vector<std::string>{"recovery_pending", "compiler_preload_mismatch"}));
    // The managed text is still in the file, so disabling can undo it from the recorded original
    // without finishing the take-over first.
    auto disabled = disable_build_accelerator(project.context());
    ASSERT_TRUE(disabled) << disabled.error().text();
    EXPECT_EQ(project.settings_text(), kUserSettings);
    EXPECT_EQ(disabled->strategy, "disabled");
  }
  {  // The user's own false without a record: left alone, no mismatch.
    const PreloadProject project;
    const std::string user = "<application><component name=\"Registry\"><entry key=\"compiler.process.preload\" "
                             "value=\"false\" /></component></application>";
    write_file_creating_parents(project.settings(), user);
    // With no record there is nothing to restore. The report keeps two facts apart: preload is
    // disabled, but it is not managed.
    auto disabled = disable_build_accelerator(project.context());
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->changed);
    EXPECT_EQ(disabled->message, "Build Accelerator is disabled; the existing user-owned Studio compiler preload "
                                 "setting was left unchanged.");
    EXPECT_TRUE(disabled->compiler_preload_disabled);
    EXPECT_FALSE(disabled->compiler_preload_managed);
    EXPECT_TRUE(disabled->warning_codes.empty());
  }
  {  // Drift: a record whose original is not in place and an entry that is not the managed text.
    const PreloadProject project;
    write_file_creating_parents(project.settings(),
                                "<application><component name=\"Registry\"><entry key=\"compiler.process.preload\" "
                                "value=\"false\"/></component></application>");
    // Even an Applied record gives no right to replace this entry. Putting back the recorded
    // original would delete a setting that someone else wrote.
    project.write_provenance(BuildAcceleratorTransactionPhase::Applied, {true, true, std::nullopt, std::nullopt});
    auto drift = disable_build_accelerator(project.context());
    ASSERT_FALSE(drift);
    EXPECT_EQ(drift.error().text(), "Build Accelerator found external drift in `" + project.settings().string() +
                                        "`; the current Registry entry and recovery provenance were preserved");
  }
  {  // Lazy enable: a dry run writes nothing; a stale lease is restored.
    const PreloadProject project;
    const BuildAcceleratorIdeaState fresh = *read_build_accelerator_idea_state(project.context());
    // The report repeats the request as `requested_enabled` although nothing was written, so that
    // field says what was asked for and not what took effect.
    auto dry = configure_lazy_build_accelerator_from_state(project.context(), true, fresh.observed, fresh.provenance);
    ASSERT_TRUE(dry);
    EXPECT_TRUE(dry->dry_run);
    EXPECT_FALSE(dry->changed);
    EXPECT_EQ(dry->requested_enabled, true);
    // Leaves a suppression in place although this test starts no broker. Lazy enabling gives it up
    // by restoring the settings and removing the record, after which the mismatch warning is gone
    // and only `not_started` remains.
    ASSERT_TRUE(project.take_over());
    auto lazy = configure_lazy_build_accelerator(project.context());
    ASSERT_TRUE(lazy) << lazy.error().text();
    EXPECT_TRUE(lazy->changed);
    EXPECT_FALSE(fs::exists(project.state()));
    EXPECT_EQ(lazy->strategy, "lazy");
    EXPECT_EQ(lazy->warning_codes, std::vector<std::string>{"not_started"});
  }
}

TEST(BuildAcceleratorStudioGuard, RefusesTheProjectsOwnUnprovenOnesAndAFullScan) {
  const PreloadProject project;
  const fs::path root = fs::canonical(project.root);
  // Returns a fixed scan, so each call below states the number of processes seen and the ones
  // listed with their project paths.
  const auto guard = [&](StudioProcessScan scan) -> std::string {
    auto status = ensure_studio_closed(root, [&]() -> Result<StudioProcessScan> { return scan; });
    return status ? "ok" : status.error().text();
  };
  // `/.` still names the root, so the match cannot rest on the raw path text. PID 99 belongs to
  // the parent directory, which is a different place, and it is left out of the message.
  EXPECT_EQ(guard({3, {{4711, root.string() + "/."}, {99, project.dir.path().string()}}}),
            "close Studio before changing Build Accelerator for `" + root.string() + "` (PID4711)");
  // A process without a path and one whose path does not exist both count as unproven. PID 7 is
  // listed twice and after 12, yet the message reads `PID7, 12`: the numbers are sorted by value
  // and repeated only once.
  EXPECT_EQ(guard({2, {{12, std::nullopt}, {7, std::nullopt}, {7, "/no/such/dir"}}}),
            "refusing to change Build Accelerator because Studio process PID7, 12 could not be proven to belong to "
            "another project; close Studio and retry");
  // A count that reaches 256 is refused even with an empty list, since further processes could
  // have gone unseen. The next call shows that 255 is still accepted.
  EXPECT_EQ(guard({256, {}}), "refusing to change Build Accelerator because the Studio process scan reached its "
                              "256-process safety bound");
  EXPECT_EQ(guard({255, {{99, project.dir.path().string()}}}), "ok");
}

TEST(BuildAcceleratorProvenance, ShapeRulesAndTheCloneRebind) {
  const PreloadProject project;
  const BuildAcceleratorContext context = project.context();
  const std::string inconsistent =
      "Build Accelerator recovery provenance `" + context.state_path.string() + "` is internally inconsistent";
  BuildAcceleratorProvenance good;
  good.project_root_id = context.project_id;
  // Changes to a valid record are tried one at a time, so each refusal comes from a single rule.
  const auto check = [&](BuildAcceleratorProvenance record, bool bound = true) {
    auto status = validate_provenance_shape(context, record, bound);
    return status ? std::string("ok") : status.error().text();
  };
  EXPECT_EQ(check(good), "ok");
  BuildAcceleratorProvenance upper = good;
  for (char& c : upper.project_root_id) c = static_cast<char>(std::toupper(c));
  // The upper-cased id fails with `bound` false as well as true, so its form is checked even when
  // it is not tied to this project.
  EXPECT_EQ(check(upper, false), inconsistent);
  EXPECT_EQ(check(upper, true), inconsistent);
  BuildAcceleratorProvenance half = good;
  // The XML is recorded without the value read from it; an original that has an entry must carry
  // both.
  half.original = {true, true, R"(<entry key="compiler.process.preload" value="true"/>)", std::nullopt};
  EXPECT_EQ(check(half), inconsistent);
  BuildAcceleratorProvenance pending_true = good;
  // This phase stands for a user's own `false` that is to be put back, so an original of `true`
  // contradicts it although XML and value agree.
  pending_true.phase = BuildAcceleratorTransactionPhase::LaunchPendingUnownedFalse;
  pending_true.original = {true, true, R"(<entry key="compiler.process.preload" value="true"/>)", "true"};
  EXPECT_EQ(check(pending_true), inconsistent);
  BuildAcceleratorProvenance capital = good;
  // XML and value agree here as well, but only the lower-case spellings count as booleans, so
  // `True` gets the message about the value.
  capital.original = {true, true, R"(<entry key="compiler.process.preload" value="True"/>)", "True"};
  EXPECT_EQ(check(capital), "Build Accelerator recovery provenance `" + context.state_path.string() +
                                "` contains a non-boolean original compiler-preload value");
  BuildAcceleratorProvenance child = good;
  // The value is fine and the child element is what fails. A restore writes recorded XML back into
  // the user's settings, so an entry with content is not accepted as an original.
  child.original = {true, true, R"(<entry key="compiler.process.preload" value="true"><x/></entry>)", "true"};
  EXPECT_EQ(check(child), "Build Accelerator recovery provenance `" + context.state_path.string() +
                              "` contains an invalid original compiler-preload entry");
  write_file_creating_parents(context.state_path, R"({"schema_version":"build_accelerator_state.v1","extra":1})");
  auto unknown = read_provenance(context);
  ASSERT_FALSE(unknown);
  // Only the start is compared, because the rest of the message depends on the parser's own text.
  EXPECT_EQ(unknown.error().text().rfind("failed to parse Build Accelerator recovery provenance", 0), 0u);
  fs::remove(context.state_path);
}

TEST(BuildAcceleratorProvenance, ACopiedProjectIsReboundOnlyWhenFullyApplied) {
  const PreloadProject source;
  ASSERT_TRUE(source.take_over());
  const PreloadProject copy;
  // Creates the parent directories, which fs::copy does not do for its target.
  fs::create_directories(copy.context().profile_config_path);
  // The copied record still names the source's project id while the managed entry is already in
  // the copied settings, as after cloning a project directory.
  fs::copy(source.context().profile_config_path, copy.context().profile_config_path,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  int hooks = 0;
  // Counts its calls, to show that the rebind runs the hook a single time.
  const confined_fs::ReplaceHook hook = [&]() -> Status {
    ++hooks;
    return ok();
  };
  auto rebound = rebind_copied_build_accelerator_provenance_with_hook(copy.root, hook, copy.home);
  ASSERT_TRUE(rebound) << rebound.error().text();
  EXPECT_TRUE(*rebound);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(copy.provenance()->project_root_id, copy.context().project_id);
  // The id now matches the project, so the second call succeeds with false, meaning that there was
  // nothing to rebind.
  auto again = rebind_copied_build_accelerator_provenance_with_hook(copy.root, hook, copy.home);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  const PreloadProject prepared;
  fs::create_directories(prepared.context().profile_config_path);
  fs::copy(source.context().profile_config_path, prepared.context().profile_config_path,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  BuildAcceleratorProvenance record = *source.provenance();
  // Only the phase differs from the copy that was accepted above. A Prepared record does not prove
  // that the change was completed, so it is refused and its bytes stay as they are.
  record.phase = BuildAcceleratorTransactionPhase::Prepared;
  write_file_creating_parents(prepared.state(), encode_provenance(record));
  const std::string before = read_file(prepared.state());
  auto refused = rebind_copied_build_accelerator_provenance_with_hook(prepared.root, hook, prepared.home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "copied Build Accelerator provenance in `" + prepared.state().string() +
                                        "` is not paired with one fully applied managed compiler-preload entry");
  EXPECT_EQ(read_file(prepared.state()), before);
}

}  // namespace
}  // namespace velmora::build_accelerator
