/*
 * Runs the whole mode against a scratch project: enabling writes a state, replaces the profile and
 * marks the state applied; disabling restores the profile and removes the state. Control turns on
 * two things read from disk, the state with its phase and the profile's current bytes, and the
 * tests set up combinations of them by hand to see which are resumed, undone, migrated or refused.
 * Both calls tell whether something changed or, in a dry run, would change. After a refusal the
 * tests read the profile again, since it must be untouched.
 */
#include "lightweight_ide/inspection_transaction.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lightweight_ide/inspection_classify.hpp"
#include "lightweight_ide/inspection_fixture.hpp"
#include "lightweight_ide/inspection_render.hpp"
#include "lightweight_ide/inspection_restore.hpp"

namespace velmora::lightweight_ide {
namespace {

using testing::error_of;
using testing::kUserInspectionProfile;
using testing::profile_with_tools;
using Phase = LightweightIdeTransactionPhase;

// Replaces the first occurrence. A missing pattern is reported as a failure, since an unedited
// text could let a test pass without its intended change; the guard then avoids the exception that
// replace throws for npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class LightweightIdeInspectionTransaction : public testing::InspectionProject {
 protected:
  ObservedInspectionProfile observe() { return read_observed_inspection_profile_for_context(context).value(); }
  LightweightInspectionProvenance state() { return read_inspection_provenance(context).value().value().state; }
  InspectionAllowlistReport status() {
    return inspection_status_for_snapshot(context, observe(), read_inspection_provenance(context).value()).value();
  }
  std::string ambiguous() const {
    return fmt::format(
        "Lightweight IDE found an ambiguous change in the active inspection profile under `{}`; no "
        "inspection setting was overwritten",
        context.inspection_profiles_dir.native());
  }
  // The texts of one transaction of the current profile and its state, persisted in `phase`.
  InspectionFormTexts persist_captured(Phase phase, std::string_view schema = kInspectionStateSchemaV3) {
    // Captures the profile as it lies on disk, so the user's text has to be there at the call. The
    // profile itself is left for the caller to change.
    auto observed = observe();
    auto captured = capture_inspection_provenance(context, observed).value();
    captured.schema_version = std::string(schema);
    captured.phase = phase;
    auto forms =
        render_inspection_forms(observed, captured.transaction_id, inspection_state_flavour(schema).value(), "<t>")
            .value();
    // Another schema can render other transient and managed texts than the one capture used, so
    // both digests are taken again from these forms; otherwise the state would contradict itself
    // and not be accepted.
    captured.expected_transient_sha256 = sha256_hex(forms.transient);
    captured.expected_managed_sha256 = sha256_hex(forms.managed);
    EXPECT_TRUE(persist_inspection_provenance(context, captured, std::nullopt));
    return forms;
  }
};

TEST_F(LightweightIdeInspectionTransaction, EnableThenDisableGivesTheUsersBytesBack) {
  EXPECT_EQ(status().status, InspectionAllowlistStatus::Inactive);
  EXPECT_TRUE(enable_lightweight_inspections(context, true).value());
  EXPECT_EQ(profile(), kUserInspectionProfile);  // the dry run wrote nothing
  EXPECT_FALSE(state_text());

  EXPECT_TRUE(enable_lightweight_inspections(context, false).value());
  auto managed = profile();
  auto observed = observe();
  EXPECT_TRUE(observed.locked && inspection_profile_matches_pre_lock_allowlist(observed));
  EXPECT_FALSE(observed.marker_range);
  EXPECT_EQ(state().phase, Phase::applied);
  EXPECT_EQ(status().status, InspectionAllowlistStatus::Managed);
  // A repeated enable finds the managed form and reports no change, just as the last disable does
  // once the state is gone.
  EXPECT_FALSE(enable_lightweight_inspections(context, false).value());
  EXPECT_EQ(profile(), managed);

  EXPECT_TRUE(disable_lightweight_inspections(context, true).value());
  EXPECT_EQ(profile(), managed);
  EXPECT_TRUE(disable_lightweight_inspections(context, false).value());
  EXPECT_EQ(profile(), kUserInspectionProfile);
  EXPECT_FALSE(state_text());
  EXPECT_FALSE(disable_lightweight_inspections(context, false).value());
}

// Every combination an interrupted enable leaves is finished by enable and undone by disable.
TEST_F(LightweightIdeInspectionTransaction, InterruptedRunsResumeOrUndo) {
  struct Case {
    const char* name;
    Phase phase;
    bool transient_bytes;  // else the final bytes; the original when neither
    bool original = false;
  };
  // In order, the cases follow the writes of an enable: state prepared, transient profile written,
  // phase moved on, final profile written. In the second and fourth case the phase lags one step
  // behind the profile, because state and profile are two files and cannot change at the same
  // moment.
  const std::vector<Case> cases = {
      {"prepared, original", Phase::prepared, false, true},
      {"prepared, transient", Phase::prepared, true},
      {"transient_applied, transient", Phase::transient_applied, true},
      {"transient_applied, final", Phase::transient_applied, false},
  };
  for (bool enable : {true, false}) {
    for (const auto& c : cases) {
      // Both files are reset for each round: the capture records the current profile as the
      // original, and creating the state fails if an earlier round left one.
      put_profile("Project_Default.xml", kUserInspectionProfile);
      std::filesystem::remove(context.inspection_provenance_path);
      auto forms = persist_captured(c.phase);
      // The profile is replaced after the capture, otherwise the transient or final text would be
      // recorded as the user's.
      if (!c.original) put_profile("Project_Default.xml", c.transient_bytes ? forms.transient : forms.managed);
      EXPECT_EQ(status().status, InspectionAllowlistStatus::Incomplete) << c.name;
      if (enable) {
        EXPECT_TRUE(enable_lightweight_inspections(context, false).value()) << c.name;
        EXPECT_EQ(profile(), forms.managed) << c.name;
        EXPECT_EQ(state().phase, Phase::applied) << c.name;
      } else {
        EXPECT_TRUE(disable_lightweight_inspections(context, false).value()) << c.name;
        EXPECT_EQ(profile(), kUserInspectionProfile) << c.name;
        EXPECT_FALSE(state_text()) << c.name;
      }
    }
  }
}

// Studio re-serialised the managed profile and the user added an inspection: enable keeps it,
// disable puts back only what the mode owns.
TEST_F(LightweightIdeInspectionTransaction, AStudioRewriteIsRestoredByInheritance) {
  ASSERT_TRUE(enable_lightweight_inspections(context, false));
  // The first match is the entry of FinalMethod. Order and case of its attributes change while
  // their meaning stays, so the bytes no longer fit the recorded digest but the profile still
  // counts as managed.
  auto rewritten = replaced(profile(), "enabled=\"true\" level=\"WARNING\" enabled_by_default=\"true\" />\n",
                            "level=\"WARNING\" enabled_by_default=\"TRUE\" enabled=\"TRUE\" />\n");
  rewritten = replaced(rewritten, "    <inspection_tool class=\"Finalize\"",
                       "    <inspection_tool class=\"Added\" enabled=\"false\" />\n    <inspection_tool "
                       "class=\"Finalize\"");
  put_profile("Project_Default.xml", rewritten);
  // The added inspection is off and does not disturb the status; switched on, it would count as
  // active and not approved.
  EXPECT_EQ(status().status, InspectionAllowlistStatus::Managed);
  EXPECT_FALSE(enable_lightweight_inspections(context, false).value());
  EXPECT_EQ(profile(), rewritten);

  // Writing the recorded original back whole would drop the added inspection. Instead the entries
  // the mode changed get the user's values, and the inserted templates are removed.
  ASSERT_TRUE(disable_lightweight_inspections(context, false).value()) << ambiguous();
  // Studio's attribute order stays; the values are the user's.
  auto expected = replaced(kUserInspectionProfile, "    <inspection_tool class=\"Finalize\"",
                           "    <inspection_tool class=\"Added\" enabled=\"false\" />\n    <inspection_tool "
                           "class=\"Finalize\"");
  // FinalMethod has its old values again, in Studio's order. Finalize, which had gained three
  // attributes, is back to its class alone.
  EXPECT_EQ(profile(), replaced(expected, "enabled=\"false\" level=\"ERROR\" enabled_by_default=\"false\"",
                                "level=\"ERROR\" enabled_by_default=\"false\" enabled=\"false\""));
  EXPECT_FALSE(state_text());
}

TEST_F(LightweightIdeInspectionTransaction, InheritedRestorationRefusesDriftOfOwnedValues) {
  ASSERT_TRUE(enable_lightweight_inspections(context, false));
  const auto managed = profile();
  const auto loaded = state();
  // The Finalize template was not inserted (the user's profile lists it); ClassHasNoToStringMethod was.
  auto changed_option =
      replaced(managed, "name=\"excludeEnum\" value=\"false\"", "name=\"excludeEnum\" value=\"true\"");
  auto removed = managed;
  {
    auto start = removed.find("    <inspection_tool class=\"Eslint\"");
    removed.erase(start, removed.find('\n', start) + 1 - start);
  }
  struct Drift {
    const char* name;
    std::string text;
    std::string error;
  };
  // The changed option passes the general check, since flags and severity still fit the allowlist.
  // It is caught when the inserted entry is compared with what the mode had put in, because
  // removing the entry would delete the later edit with it.
  const std::vector<Drift> drifts = {
      // A severity the mode set, changed again, leaves the profile unmanaged: refused before any restoration.
      {"a level the mode set, changed again",
       replaced(managed, "class=\"FinalMethod\" enabled=\"true\" level=\"WARNING\"",
                "class=\"FinalMethod\" enabled=\"true\" level=\"INFO\""),
       ambiguous()},
      {"inserted options changed", changed_option,
       "Lightweight IDE found drift in app-inserted inspection `ClassHasNoToStringMethod`; no profile entry was "
       "removed"},
      // Deleting an inserted (approved) entry leaves the profile unmanaged: refused before any restoration.
      {"inserted entry deleted", removed, ambiguous()},
  };
  for (const auto& d : drifts) {
    put_profile("Project_Default.xml", d.text);
    auto observed = observe();
    EXPECT_EQ(error_of(render_inherited_inspection_restoration(context, observed, loaded)), d.error) << d.name;
    EXPECT_EQ(error_of(disable_lightweight_inspections(context, false)), d.error) << d.name;
    EXPECT_EQ(profile(), d.text) << d.name;
  }
  // Studio dropped a managed `enabled="false"`: the user's original attribute comes back.
  put_profile("Project_Default.xml",
              replaced(managed, "class=\"UnusedDeclaration\"   enabled='false' ", "class=\"UnusedDeclaration\" "));
  // Without the attribute the unapproved tool still counts as off, so the profile stays managed
  // and disable goes ahead.
  ASSERT_TRUE(disable_lightweight_inspections(context, false)) << ambiguous();
  // The value returns with its single quotes but behind one blank, as the original three went when
  // the attribute was dropped.
  EXPECT_EQ(profile(), replaced(kUserInspectionProfile, "class=\"UnusedDeclaration\"   enabled='true'",
                                "class=\"UnusedDeclaration\" enabled='true'"));
}

TEST_F(LightweightIdeInspectionTransaction, ForeignStatesOfTheProfileAreRefusedUntouched) {
  // The user switched an approved inspection off while the mode was on.
  ASSERT_TRUE(enable_lightweight_inspections(context, false));
  auto edited = replaced(profile(), "class=\"Eslint\" enabled=\"true\"", "class=\"Eslint\" enabled=\"false\"");
  put_profile("Project_Default.xml", edited);
  auto report = status();
  EXPECT_EQ(report.status, InspectionAllowlistStatus::Incomplete);
  EXPECT_EQ(report.warning,
            "Lightweight IDE inspection optimization is incomplete: 1 approved inspection is "
            "disabled (Eslint).");
  // Neither direction may guess: enabling would override the user's choice, and disabling would
  // restore over an edit made after the capture.
  EXPECT_EQ(error_of(enable_lightweight_inspections(context, false)), ambiguous());
  EXPECT_EQ(error_of(disable_lightweight_inspections(context, false)), ambiguous());
  EXPECT_EQ(profile(), edited);

  // A marker without a state is never touched.
  std::filesystem::remove(context.inspection_provenance_path);
  // The state with the original text is gone, so a marked profile can be neither finished nor
  // restored, and enable stops as well.
  auto marked = replaced(edited, "</component>",
                         "<!-- velmora:lightweight-ide-inspections:" + std::string(32, 'b') + " -->\n</component>");
  put_profile("Project_Default.xml", marked);
  const auto marker_text = fmt::format(
      "Lightweight IDE found an inspection transaction marker under `{}` without matching restoration state; no file "
      "was changed",
      context.inspection_profiles_dir.native());
  EXPECT_EQ(error_of(enable_lightweight_inspections(context, false)), marker_text);
  EXPECT_EQ(error_of(disable_lightweight_inspections(context, false)), marker_text);
  EXPECT_EQ(profile(), marked);
}

TEST_F(LightweightIdeInspectionTransaction, TheWriteKeepsTheProfileIdentityAndTheSelection) {
  auto observed = observe();
  auto renamed = replaced(kUserInspectionProfile, "value=\"Project Default\"", "value=\"Other\"");
  // The renamed text is otherwise intact. It is refused because the selector picks a profile by
  // its declared name, which this write would take away.
  EXPECT_EQ(error_of(apply_inspection_profile_replacement(context, observed, renamed)),
            "Lightweight IDE inspection replacement changed the profile identity or a non-allowlisted tool set");
  // Turning UnusedDeclaration into Eslint loses an entry outside the allowlist. Adding Eslint by
  // itself is no obstacle, as enabling does just that.
  auto dropped = replaced(kUserInspectionProfile, "class=\"UnusedDeclaration\"", "class=\"Eslint\"");
  EXPECT_FALSE(apply_inspection_profile_replacement(context, observed, dropped));
  // The selector switches to another profile between the read and the commit.
  put_profile("team.xml", profile_with_tools("", "Team"));
  put_selector(
      "<project><component name=\"InspectionProjectProfileManager\"><settings><option "
      "name=\"PROJECT_PROFILE\" value=\"Team\" /></settings></component></project>");
  auto allowlisted = render_allowlisted_inspection_profile_with_lock(observed, true).value();
  // The replacement is a proper one and Project_Default.xml has not changed. The selection must
  // still be read again before the commit, or a profile that is no longer active would be written.
  EXPECT_EQ(error_of(apply_inspection_profile_replacement(context, observed, allowlisted)),
            "Lightweight IDE active inspection profile changed before commit; no profile was replaced");
  EXPECT_EQ(profile(), kUserInspectionProfile);
}

TEST_F(LightweightIdeInspectionTransaction, LegacyStatesMigrateBeforeTheRun) {
  // The state has to be captured from the user's text before the managed text of the older schema
  // takes its place.
  auto forms = persist_captured(Phase::applied, kInspectionStateSchemaV2);
  put_profile("Project_Default.xml", forms.managed);
  // Files that agree with each other, in phase applied, still count as incomplete under the older
  // schema, so the next enable has work to do.
  EXPECT_EQ(status().status, InspectionAllowlistStatus::Incomplete);
  const auto legacy_text = state_text();
  EXPECT_TRUE(enable_lightweight_inspections(context, true).value());
  EXPECT_EQ(state_text(), legacy_text);
  EXPECT_EQ(profile(), forms.managed);

  EXPECT_TRUE(enable_lightweight_inspections(context, false).value());
  auto migrated = state();
  EXPECT_EQ(migrated.schema_version, kInspectionStateSchemaV3);
  EXPECT_EQ(migrated.phase, Phase::applied);
  EXPECT_TRUE(observe().locked);
  EXPECT_TRUE(disable_lightweight_inspections(context, false).value());
  // The user's text is carried through the migration, so the undo gives back those bytes and not
  // the older managed form.
  EXPECT_EQ(profile(), kUserInspectionProfile);
}

TEST(LightweightIdeInspectionWarnings, ListsAreBoundedAndSingularWhereOne) {
  const std::vector<std::string> ids = {"A", "B", "C"};
  // With three ids, a limit of 8 shows them all, 1 shows one and counts the other two, and 0
  // leaves nothing but the count.
  EXPECT_EQ(bounded_inspection_diagnostic(ids, 8), "A, B, C");
  EXPECT_EQ(bounded_inspection_diagnostic(ids, 1), "A, and 2 more");
  EXPECT_EQ(bounded_inspection_diagnostic(ids, 0), "3 IDs omitted");

  // Unlocked, two approved missing... every list at once: five lines, one id each.
  auto observed =
      inspect_inspection_profile_xml(
          profile_with_tools("    <inspection_tool class=\"Eslint\" enabled=\"false\" />\n"
                             "    <inspection_tool class=\"Other\" enabled=\"true\" enabled_by_default=\"true\" />\n"
                             "    <inspection_tool class=\"FinalMethod\" enabled=\"true\" level=\"ERROR\" "
                             "enabled_by_default=\"true\" />\n"),
          "<t>")
          .value();
  // Of the 13 approved inspections Eslint and FinalMethod are present, which leaves 11 missing:
  // one named, 10 counted. An entry lands in one list here: Eslint has no level either, yet is
  // reported just as disabled, while FinalMethod is on and is therefore reported for its ERROR
  // severity.
  EXPECT_EQ(inspection_incomplete_warning(observed, false),
            "Lightweight IDE inspection optimization is incomplete: the active inspection profile is not locked "
            "against inherited, default, or newly registered inspections; 11 approved inspection entries are missing "
            "(AbstractMethodOverridesAbstractMethod, and 10 more); 1 approved inspection is disabled (Eslint); 1 "
            "non-approved inspection is active (Other); 1 inspection entry has different root/default/scope flags or "
            "severity (FinalMethod).");
}

}  // namespace
}  // namespace velmora::lightweight_ide
