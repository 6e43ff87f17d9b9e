/*
 * Checks how the restoration state is captured from a project, compared with the files on disk and
 * upgraded from older forms. Capture records the originals, the managed files are rendered from
 * that state, and assessment then reads the files again and lists what is not in force. The
 * fixture writes real files below the project context, so each step sees what the previous one
 * left there. The tests set the transaction phase by hand, because rendering the files does not
 * advance it.
 */
#include "lightweight_ide/extended_assessment.hpp"

#include <gtest/gtest.h>

#include "lightweight_ide/editor_transaction.hpp"
#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using velmora::testing::write_file_creating_parents;

// Holds the README entry at the user's value `true` and has no Git entry, so a capture meets one
// present and one absent original.
const std::string kAdvanced =
    "<application>\n  <component name=\"AdvancedSettings\">\n    <option name=\"settings\">\n      <map>\n"
    "        <entry key=\"ide.open.readme.md.on.startup\" value=\"true\" />\n      </map>\n    </option>\n"
    "  </component>\n</application>\n";

class LightweightIdeExtendedAssessment : public lightweight_ide::testing::ProjectTest {
 protected:
  WorkspaceResolution no_workspace;

  // The advanced file must be written before the capture reads it. The registry file is left
  // absent. On failure a default state is returned, so the calling test goes on after the recorded
  // error.
  LightweightExtendedProvenance capture() {
    write_file_creating_parents(context.advanced_settings_path, kAdvanced);
    auto state = capture_extended_provenance(
        context, no_workspace, read_observed_editor_settings_for_context(context).value(),
        read_registry_optimization_settings(context).value(), read_advanced_optimization_settings(context).value());
    EXPECT_TRUE(state) << state.error().text();
    return state ? *state : LightweightExtendedProvenance{};
  }
  // Writes the managed form of every extended file.
  void manage(const LightweightExtendedProvenance& state) {
    auto editor = render_enabled_extended_editor(read_observed_editor_settings_for_context(context).value(), state);
    write_file_creating_parents(context.editor_settings_path, editor.value().value());
    auto registry = render_enabled_registry(read_registry_optimization_settings(context).value(), state);
    write_file_creating_parents(context.ide_general_path, registry.value().value());
    auto advanced = render_enabled_advanced(read_advanced_optimization_settings(context).value(), state);
    write_file_creating_parents(context.advanced_settings_path, advanced.value().value());
  }
};

TEST_F(LightweightIdeExtendedAssessment, AFreshCaptureOwnsTheGitEntryAndNoStickyLines) {
  auto state = capture();
  EXPECT_EQ(state.phase, LightweightIdeTransactionPhase::prepared);
  EXPECT_EQ(state.sticky_lines, StoredCapabilityDisposition::not_applicable);
  EXPECT_FALSE(state.editor.sticky_lines);
  EXPECT_EQ(state.git_incoming_outgoing, StoredCapabilityDisposition::managed);
  // The Git entry is missing from the file but still gets an original, which records that absence.
  // Restoration can then tell an entry it added from one it does not own.
  ASSERT_TRUE(state.advanced.git_incoming_outgoing);
  EXPECT_EQ(state.advanced.readme.original_entry_xml, "<entry key=\"ide.open.readme.md.on.startup\" value=\"true\" />");
  EXPECT_TRUE(state.advanced.map_existed);
  EXPECT_FALSE(state.registry.file_existed);
  EXPECT_EQ(state.workspace.kind, StoredWorkspaceDisposition::Kind::no_persisted_override);
  EXPECT_TRUE(valid_transaction_id(state.transaction_id));
}

TEST_F(LightweightIdeExtendedAssessment, TheAssessmentNamesWhatIsNotInForce) {
  auto state = capture();
  manage(state);
  // Managed files alone are not enough for the active state; the phase counts as well.
  state.phase = LightweightIdeTransactionPhase::applied;
  auto active = assess_extended_provenance(context, state, no_workspace, false).value();
  EXPECT_EQ(active.state, ExtendedSettingsStatus::State::active);
  EXPECT_FALSE(active.detail);

  state.phase = LightweightIdeTransactionPhase::transient_applied;
  // Puts the README entry back to `true` and drops the Git entry. Together with the transient
  // phase this gives three reasons, joined with semicolons in the order phase, README, Git.
  write_file_creating_parents(context.advanced_settings_path, kAdvanced);
  auto partial = assess_extended_provenance(context, state, no_workspace, false).value();
  EXPECT_EQ(partial.state, ExtendedSettingsStatus::State::partially_active);
  EXPECT_EQ(
      partial.detail,
      "Lightweight IDE optimization is partially active: extended settings transaction is recoverably incomplete; "
      "automatic README opening is not disabled; Git incoming/outgoing checks are not disabled");

  // A preflight reads no file and counts only the legacy Git and workspace reasons.
  state.git_incoming_outgoing = StoredCapabilityDisposition::not_applicable;
  // The original is cleared along with the disposition because an owned entry that is not managed
  // is an inconsistent state.
  state.advanced.git_incoming_outgoing.reset();
  // The file has to go first, since a directory cannot be created at a path that a file still
  // occupies.
  fs::remove(context.advanced_settings_path);
  fs::create_directory(context.advanced_settings_path);  // unreadable as a file: a read would fail
  // The state is still in its transient phase and the README is not managed, yet neither is
  // mentioned, as the last argument selects the preflight.
  EXPECT_EQ(assess_extended_provenance(context, state, no_workspace, true).value().detail,
            "Lightweight IDE optimization is partially active: legacy Git incoming/outgoing ownership must be "
            "reconciled by retrying Lightweight IDE");
}

// An upgrade edits the state in place and returns whether it changed anything. An up-to-date state
// keeps its applied phase, while a changed one falls back to prepared.
TEST_F(LightweightIdeExtendedAssessment, UpgradesBringEarlierStatesUpToDate) {
  auto state = capture();
  // Capture yields the prepared phase, so applied is set here to make a fallback visible.
  state.phase = LightweightIdeTransactionPhase::applied;
  auto advanced = read_advanced_optimization_settings(context).value();
  // Works on a copy so that the second half starts from the same captured state.
  auto current = state;
  EXPECT_FALSE(upgrade_extended_provenance(context, current, no_workspace, advanced).value());
  EXPECT_EQ(current.phase, LightweightIdeTransactionPhase::applied);

  // Three outdated parts are set up at once: unverified sticky lines, an unowned Git entry and an
  // unverified workspace. One call has to settle all of them.
  state.sticky_lines = StoredCapabilityDisposition::unverified;
  state.git_incoming_outgoing = StoredCapabilityDisposition::not_applicable;
  state.advanced.git_incoming_outgoing.reset();
  state.workspace = {StoredWorkspaceDisposition::Kind::unverified, {}, "earlier reason"};
  EXPECT_TRUE(upgrade_extended_provenance(context, state, no_workspace, advanced).value());
  EXPECT_EQ(state.sticky_lines, StoredCapabilityDisposition::not_applicable);
  EXPECT_EQ(state.git_incoming_outgoing, StoredCapabilityDisposition::managed);
  EXPECT_TRUE(state.advanced.git_incoming_outgoing);
  EXPECT_EQ(state.workspace.kind, StoredWorkspaceDisposition::Kind::no_persisted_override);
  EXPECT_EQ(state.phase, LightweightIdeTransactionPhase::prepared);
}

}  // namespace
}  // namespace velmora::lightweight_ide
