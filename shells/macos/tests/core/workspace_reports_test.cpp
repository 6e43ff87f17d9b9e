// The project-workspace records' own judgements and texts: what a Lightweight IDE report proves
// about a request, the Minimal UI Theme report's request checks, the agent guidance catalog's
// decoding, and the deletion's progress lines, result and progress state.

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {
namespace {

using D = LightweightIDEUpdateDisposition;
using testing::JSONFields;

// The default report builds its profile, settings and state paths from this one value, so they
// agree with each other. A case that changes one of them therefore breaks exactly that agreement.
const std::string kProfile = "/Users/a/proj/.idea/settings/config";

// The defaults describe a completed enable: requested, effective and managed are true, the tab
// limit is 0 and an original state is recorded. Values are raw JSON text, so strings carry their
// own quotes. An empty value removes the key, which is not the same as passing "null".
std::string lightweightReportJSON(const JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("lightweight_ide.v1")"},
                              {"project_root", R"("/Users/a/proj")"},
                              {"profile_config_path", "\"" + kProfile + "\""},
                              {"settings_path", "\"" + kProfile + "/options/ui.lnf.xml\""},
                              {"state_path", "\"" + kProfile + "/.velmora-lightweight-ide.json\""},
                              {"requested_enabled", "true"},
                              {"effective_enabled", "true"},
                              {"managed", "true"},
                              {"current_state", R"("explicit_value")"},
                              {"current_tab_limit", "0"},
                              {"original_state", R"({"kind":"option_absent"})"},
                              {"status", R"("managed_enabled")"},
                              {"changed", "true"},
                              {"dry_run", "false"},
                              {"message", R"("done")"}},
                             changes);
}

// Fatal gtest assertions need a void function, so a failed decode is recorded with EXPECT and the
// JSON that caused it. The default report then lets the calling test run on instead of
// dereferencing an empty result.
LightweightIDEReport report(const JSONFields& changes = {}) {
  auto decoded = decodeLightweightIDEReport(lightweightReportJSON(changes));
  EXPECT_TRUE(decoded) << lightweightReportJSON(changes);
  return decoded ? *decoded : LightweightIDEReport{};
}

// Turns the default into a completed disable. Several fields have to move together: the option is
// absent, so no tab limit may remain, and nothing is managed, so the recorded original state goes
// as well. Putting an original state back makes the report rejected.
const JSONFields kDisabled{{"requested_enabled", "false"}, {"effective_enabled", "false"}, {"managed", "false"},
                           {"current_state", R"("option_absent")"}, {"current_tab_limit", ""},
                           {"original_state", ""}, {"status", R"("disabled")"}};

// Appends without removing duplicates, so a key can occur twice and the later entry has to win.
// For example, kDisabled drops original_state and a later file_absent entry brings it back. The
// base is taken by value, which leaves the shared constants unchanged.
JSONFields with(JSONFields base, const JSONFields& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(LightweightIDEReport, DecodingRefusesWhatTheRecordCannotHold) {
  // Each entry spoils one field of an otherwise valid report, so a refusal can be traced to that
  // field. Limits must be whole and not negative, also inside original_state; state and status
  // names come from a fixed set; the message is required.
  for (const auto& [key, value] : JSONFields{{"current_tab_limit", "-1"},
                                             {"current_tab_limit", "1.5"},
                                             {"current_state", R"("absent")"},
                                             {"status", R"("on")"},
                                             {"original_state", R"({"kind":"explicit_value","tab_limit":-2})"},
                                             {"message", ""}}) {
    EXPECT_FALSE(decodeLightweightIDEReport(lightweightReportJSON({{key, value}}))) << key << "=" << value;
  }
  // An unknown tag gets its own error text instead of a general decoding failure. The ASSERT has
  // to come first, because reading error() from a result that holds a value is undefined.
  const auto wrongTag =
      decodeLightweightIDEReport(lightweightReportJSON({{"schema_version", R"("lightweight_ide.v2")"}}));
  ASSERT_FALSE(wrongTag);
  EXPECT_EQ(describe(wrongTag.error()), "Engine returned an unsupported Lightweight IDE report.");
  // An explicit null is accepted here and reads as no requested value.
  EXPECT_EQ(report({{"requested_enabled", "null"}}).requestedEnabled, std::nullopt);
}

TEST(LightweightIDEReport, UpdateDispositions) {
  // Each row pairs what the caller asked for with what the engine answered. The first row is the
  // plain match, and most others move one step away from it, so the row that fails points at the
  // rule that changed.
  const struct {
    // Applied over the default report. An empty list leaves the completed enable as it is.
    JSONFields changes;
    // Both must equal the report's own flags. A report of a real run does not answer a dry-run
    // request, even when everything else matches.
    bool requested, dryRun;
    // Compared as a whole path: /Users/a/proj2 starts with the same text as /Users/a/proj but is
    // another project.
    std::string root;
    // Pending follows the status, not the direction: enable_pending with requested_enabled false
    // is still pending if the caller asked for false. A settings path that reaches the right file
    // through ".." is rejected, and so is a tab limit of 3 where 0 was accepted.
    D expected;
  } cases[] = {
      {{}, true, false, "/Users/a/proj", D::confirmed},
      {{}, true, false, "/Users/a/proj/", D::confirmed},  // the request is normalized
      {{{"project_root", R"("/Users/a/proj/")"}}, true, false, "/Users/a/proj", D::rejected},  // the report is not
      {{}, false, false, "/Users/a/proj", D::rejected},   // another requested value
      {{}, true, true, "/Users/a/proj", D::rejected},     // another dry-run flag
      {{}, true, false, "/Users/a/proj2", D::rejected},
      {{{"profile_config_path", R"("/Users/a/proj2")"}}, true, false, "/Users/a/proj", D::rejected},
      {{{"settings_path", "\"" + kProfile + "/options/../options/ui.lnf.xml\""}}, true, false, "/Users/a/proj",
       D::rejected},
      {{{"state_path", "\"" + kProfile + "/state.json\""}}, true, false, "/Users/a/proj", D::rejected},
      {{{"original_state", R"({"kind":"option_absent","tab_limit":3})"}}, true, false, "/Users/a/proj", D::rejected},
      {{{"original_state", ""}}, true, false, "/Users/a/proj", D::rejected},
      {{{"status", R"("enable_pending")"}, {"original_state", ""}}, true, false, "/Users/a/proj", D::pending},
      {{{"status", R"("enable_pending")"}, {"original_state", ""}, {"requested_enabled", "false"}},
       false, false, "/Users/a/proj", D::pending},
      {{{"current_tab_limit", "3"}}, true, false, "/Users/a/proj", D::rejected},  // incoherent
      {{{"current_tab_limit", "3"}, {"status", R"("enable_pending")"}}, true, false, "/Users/a/proj", D::rejected},
      {kDisabled, false, false, "/Users/a/proj", D::confirmed},
      {with(kDisabled, {{"status", R"("unmanaged_enabled")"}, {"effective_enabled", "true"},
                        {"current_state", R"("explicit_value")"}, {"current_tab_limit", "0"}}),
       false, false, "/Users/a/proj", D::confirmed},
      {with(kDisabled, {{"original_state", R"({"kind":"file_absent"})"}}), false, false, "/Users/a/proj",
       D::rejected},
      {with(kDisabled, {{"current_state", R"("file_absent")"}, {"current_tab_limit", "4"}}), false, false,
       "/Users/a/proj", D::rejected},
  };
  for (const auto& c : cases) {
    // Rows must decode even when rejection is expected. This keeps the judgement of a report apart
    // from the decoder's refusals, and report() records a failure if a row does not get that far.
    const auto r = report(c.changes);
    EXPECT_EQ(r.updateDisposition(c.requested, c.dryRun, c.root), c.expected) << lightweightReportJSON(c.changes);
  }
  // A profile equal to the root is inside it.
  auto atRoot = report();
  // The three paths move together, because the settings and state files are expected at fixed
  // places under the profile. Moving only the profile would be rejected for that mismatch and
  // prove nothing about containment.
  atRoot.profileConfigPath = "/Users/a/proj";
  atRoot.settingsPath = "/Users/a/proj/options/ui.lnf.xml";
  atRoot.statePath = "/Users/a/proj/.velmora-lightweight-ide.json";
  EXPECT_TRUE(atRoot.confirmsUpdate(true, false, "/Users/a/proj"));
  // The tag is blanked after decoding, which shows that the judgement checks it too and does not
  // rely on the decoder having done so.
  atRoot.schemaVersion = "";
  EXPECT_EQ(atRoot.updateDisposition(true, false, "/Users/a/proj"), D::rejected);
}

TEST(LightweightIDEReport, InspectionsChangeNothingAndAskNothing) {
  // An inspection has to lack a requested value and report no change. Two of the checks below each
  // restore one of these defaults and lose the confirmation.
  const JSONFields inspection{{"requested_enabled", ""}, {"changed", "false"}};
  EXPECT_TRUE(report(inspection).confirmsInspection(true, "/Users/a/proj"));
  // The first argument is the expected effective state; the report says enabled, so expecting
  // disabled fails.
  EXPECT_FALSE(report(inspection).confirmsInspection(false, "/Users/a/proj"));
  EXPECT_FALSE(report().confirmsInspection(true, "/Users/a/proj"));  // carries a requested value
  EXPECT_FALSE(report({{"requested_enabled", ""}}).confirmsInspection(true, "/Users/a/proj"));  // changed
  // A pending inspection is a separate answer: the pending check accepts it and the plain one
  // refuses it. It is accepted with false although effective_enabled is true, but not once managed
  // is false.
  const auto pending = with(inspection, {{"status", R"("enable_pending")"}, {"original_state", ""}});
  EXPECT_TRUE(report(pending).confirmsPendingInspection(false, "/Users/a/proj"));
  EXPECT_FALSE(report(pending).confirmsInspection(true, "/Users/a/proj"));
  EXPECT_FALSE(report(with(pending, {{"managed", "false"}})).confirmsPendingInspection(true, "/Users/a/proj"));
  // A report that confirms the expected state produces no warning. The same report, checked
  // against disabled, yields the restoring headline with the engine's message "done" as its
  // bullet.
  EXPECT_EQ(LightweightIDEWarningPresentation::message(report(inspection), true, "/Users/a/proj"), std::nullopt);
  EXPECT_EQ(LightweightIDEWarningPresentation::message(report(inspection), false, "/Users/a/proj"),
            "Some Lightweight IDE settings could not be restored.\n\n\u2022 done");
}

TEST(LightweightIDEWarningPresentation, Texts) {
  // The headline used when the first argument is true; false selects the one about settings that
  // could not be restored.
  const std::string on = "Some Lightweight IDE optimizations are not active.";
  using LightweightIDEWarningPresentation::message;
  // A message that is blank or only repeats the headline adds no bullets, so the user does not
  // read the same sentence twice.
  EXPECT_EQ(message(true, on), on);
  EXPECT_EQ(message(true, "  \n "), on);
  // The headline line is dropped, "-" and "•" markers are replaced by one style, and repeats are
  // found without regard to case. "Editor tab limit" and "editor tab limit" become one bullet that
  // keeps the first spelling.
  EXPECT_EQ(message(true, on + "\n- Editor tab limit\n\u2022 editor tab limit\n- Memory indicator"),
            on + "\n\n\u2022 Editor tab limit\n\u2022 Memory indicator");
  // The doubled backslashes put the two characters backslash and n into the text, as happens when
  // output was escaped once too often. They split lines just as real line breaks do, and the CRLF
  // form leaves no empty bullet.
  EXPECT_EQ(message(true, "First sentence.\\nSecond sentence.\\r\\nThird."),
            on + "\n\n\u2022 First sentence.\n\u2022 Second sentence.\n\u2022 Third.");
  // A single line holding both the allowlist failure and the missing directory is replaced by
  // three fixed bullets that say what to do. Case does not matter, and the raw path /x is not
  // shown.
  EXPECT_EQ(message(false, "CANNOT configure the approved inspection allowlist: the Project inspection-profile "
                           "directory /x is missing"),
            "Some Lightweight IDE settings could not be restored.\n\n\u2022 Inspection allowlist could not be "
            "configured.\n\u2022 Missing folder: .idea/inspectionProfiles.\n\u2022 In IntelliJ, create or select a "
            "project inspection profile under Settings > Editor > Inspections, then retry.");
  // The same two phrases on separate lines are not recognised as that failure, so both pass
  // through unchanged. Recognition works line by line, not over the whole message.
  EXPECT_EQ(message(false, "cannot configure the approved inspection allowlist\nis missing"),
            "Some Lightweight IDE settings could not be restored.\n\n\u2022 cannot configure the approved "
            "inspection allowlist\n\u2022 is missing");
  // With no requested value and a disabled status, the restoring headline is chosen although
  // effective_enabled is still true in this report.
  auto unconfirmed = report({{"requested_enabled", ""}, {"status", R"("disabled")"}, {"message", R"("x")"}});
  EXPECT_EQ(unconfirmed.unconfirmedUpdateMessage(), "Some Lightweight IDE settings could not be restored.\n\n\u2022 x");

  using LightweightIDEWarningPresentation::diagnostic;
  // Helper failures are turned into text for the user. Output that consists only of spaces, line
  // breaks or escaped line breaks counts as no output, so the exit status is named instead. Real
  // output is shown trimmed, without the status.
  const struct {
    EngineCallError error;
    std::string text;
  } errors[] = {
      {EngineCommandError{EngineCommandError::BinaryNotFound{"x"}}, "The Velmora helper could not be found."},
      {EngineCommandError{EngineCommandError::BinaryNotExecutable{"/x"}}, "The Velmora helper is not executable."},
      {EngineCommandError{EngineCommandError::TimedOut{}}, "The Lightweight IDE helper timed out."},
      {EngineCommandError{EngineCommandError::NonZeroExit{3, " \n\\n "}},
       "The Lightweight IDE helper exited with status 3 without diagnostic output."},
      {EngineCommandError{EngineCommandError::NonZeroExit{1, "error: not wired\n"}}, "error: not wired"},
      {ProcessScannerClientInputError{"Engine returned an unsupported Lightweight IDE report."},
       "Engine returned an unsupported Lightweight IDE report."},
  };
  for (const auto& e : errors) EXPECT_EQ(diagnostic(e.error), e.text);
}

TEST(LightweightIDEVCSLogIndex, BuildFamilies) {
  using S = LightweightIDEVCSLogIndexSetting;
  // A usable build has three numeric parts, with spaces around it ignored. "IC-" and no prefix are
  // accepted while "GW-" is not. Two parts, an empty part or a letter inside a part give
  // unavailable, as does having no build. 241 and 223 lead to different settings.
  const std::pair<std::optional<std::string>, S> cases[] = {
      {"IC-241.14494.240", S::vcsLogIndexEnable}, {" 241.14494.240 ", S::vcsLogIndexEnable},
      {"223.8836.41", S::legacyVCSLogIndexGit},   {"GW-241.1.1", S::unavailable},
      {"241.14494", S::unavailable},             {"241..240", S::unavailable},
      {"241.1a.2", S::unavailable},              {std::nullopt, S::unavailable},
  };
  for (const auto& [build, setting] : cases) EXPECT_EQ(LightweightIDEVCSLogIndex::setting(build), setting) << *build;
  // The setting is named after enabling, but the entry writes false: the optimization works by
  // turning the index off.
  EXPECT_EQ(LightweightIDEVCSLogIndex::registryEntry(S::vcsLogIndexEnable), "vcs.log.index.enable=false");
  // An unavailable setting has no registry entry, so a caller has to handle the empty result.
  EXPECT_EQ(LightweightIDEVCSLogIndex::registryEntry(S::unavailable), std::nullopt);
}

TEST(LightweightIDEUpdatePolicies, FollowUpEndingsAndCoordination) {
  // The one combination that opens the IDE. Each of the next four lines changes a single argument
  // and expects a refusal, so all four conditions are needed together.
  EXPECT_TRUE(LightweightIDEUpdateFollowUpPolicy::shouldOpenIDE(D::pending, true, false, true));
  EXPECT_FALSE(LightweightIDEUpdateFollowUpPolicy::shouldOpenIDE(D::confirmed, true, false, true));
  EXPECT_FALSE(LightweightIDEUpdateFollowUpPolicy::shouldOpenIDE(D::pending, false, false, true));
  EXPECT_FALSE(LightweightIDEUpdateFollowUpPolicy::shouldOpenIDE(D::pending, true, true, true));
  EXPECT_FALSE(LightweightIDEUpdateFollowUpPolicy::shouldOpenIDE(D::pending, true, false, false));
  using T = LightweightIDEUpdateTermination;
  using E = LightweightIDEUpdateTerminalEffects;
  // The four flags are given in the order the effects type declares them. The second is set only
  // for a real success, the third for everything except a cancellation, and the fourth only for a
  // cancellation. The first is set for a real failure or cancellation, but for pending only on a
  // dry run.
  const std::tuple<T, bool, E> table[] = {
      {T::success, false, {false, true, true, false}},      {T::success, true, {false, false, true, false}},
      {T::pending, false, {false, false, true, false}},     {T::pending, true, {true, false, true, false}},
      {T::failure, false, {true, false, true, false}},      {T::failure, true, {false, false, true, false}},
      {T::cancellation, false, {true, false, false, true}}, {T::cancellation, true, {false, false, false, true}},
  };
  for (const auto& [termination, dryRun, effects] : table)
    EXPECT_EQ(LightweightIDEUpdateTerminalPolicy::effects(termination, dryRun), effects);
  // An update is allowed when none of the three flags is set; the next line sets only the second,
  // which is enough to refuse it.
  EXPECT_TRUE(LightweightIDEOperationCoordination::permitsProfileUpdate(false, false, false));
  EXPECT_FALSE(LightweightIDEOperationCoordination::permitsProfileUpdate(false, true, false));
  EXPECT_FALSE(LightweightIDEOperationCoordination::permitsIDEOpen(true));
}

// The defaults describe an enable that took full effect: the block is present, the theme is
// effective and no web resources are pending. Raw values and empty values work as in the
// Lightweight IDE builder.
std::string themeReportJSON(const JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("minimal_ui_theme.v1")"},
                              {"project_root", R"("/p")"},
                              {"stylesheet_path", R"("/p/style.css")"},
                              {"supports_configuration", "true"},
                              {"inspection_available", "true"},
                              {"managed_block_present", "true"},
                              {"effective_enabled", "true"},
                              {"web_resources_pending", "false"},
                              {"requested_enabled", "true"},
                              {"changed", "true"},
                              {"web_resources_ran", "true"},
                              {"dry_run", "false"},
                              {"message", R"("ok")"}},
                             changes);
}

// Decodes or records a failure with the JSON, then falls back to a default report so that the
// caller can continue.
MinimalUIThemeReport theme(const JSONFields& changes = {}) {
  auto r = decodeDocument(themeReportJSON(changes), MinimalUIThemeReport::decode);
  EXPECT_TRUE(r) << themeReportJSON(changes);
  return r ? *r : MinimalUIThemeReport{};
}

TEST(MinimalUIThemeReport, RequestChecks) {
  EXPECT_TRUE(theme().confirms(true, false, "/p/"));
  EXPECT_FALSE(decodeDocument(themeReportJSON({{"message", ""}}), MinimalUIThemeReport::decode));
  // Each change alone must defeat both the request match and the confirmation. The altered tag
  // still decodes, since theme() expects success: here the request check refuses a foreign tag,
  // while the Lightweight IDE decoder refuses it itself. The tag comparison is case-sensitive.
  for (const auto& changes : std::vector<JSONFields>{{{"requested_enabled", ""}},
                                                     {{"requested_enabled", "null"}},
                                                     {{"schema_version", R"("Minimal_UI_Theme.v1")"}},
                                                     {{"project_root", R"("/q")"}},
                                                     {{"dry_run", "true"}}}) {
    EXPECT_FALSE(theme(changes).matchesRequest(true, false, "/p")) << themeReportJSON(changes);
    EXPECT_FALSE(theme(changes).confirms(true, false, "/p"));
  }
  // Composed and decomposed forms of one name are one project.
  EXPECT_TRUE(theme({{"project_root", "\"/p/caf\u00e9\""}}).matchesRequest(true, false, "/p/cafe\u0301"));
  // A dry run applies nothing, so an ineffective theme and pending resources do not count against
  // it. The next check shows that support for configuration is still required.
  EXPECT_TRUE(theme({{"dry_run", "true"}, {"effective_enabled", "false"}, {"web_resources_pending", "true"}})
                  .confirms(true, true, "/p"));
  EXPECT_FALSE(theme({{"dry_run", "true"}, {"supports_configuration", "false"}}).confirms(true, true, "/p"));
  // For a real run, the effective state must equal the requested one and nothing may be pending.
  // The managed block matters in one direction: enabling is confirmed with or without it, but
  // disabling is not confirmed while it is still present.
  const struct {
    bool requested, effective, pending, block, confirms;
  } table[] = {
      {true, true, false, true, true},    {true, true, false, false, true},  {true, true, true, false, false},
      {true, false, false, true, false},  {false, false, false, false, true}, {false, false, false, true, false},
      {false, false, true, false, false}, {false, true, false, false, false},
  };
  for (const auto& row : table) {
    // The switches are written as JSON text and decoded, so the rows also pass through the
    // decoder. The requested value goes into both the report and the call, so a mismatch there
    // cannot be the cause of a refusal.
    const auto r = theme({{"requested_enabled", row.requested ? "true" : "false"},
                          {"effective_enabled", row.effective ? "true" : "false"},
                          {"web_resources_pending", row.pending ? "true" : "false"},
                          {"managed_block_present", row.block ? "true" : "false"}});
    EXPECT_EQ(r.confirms(row.requested, false, "/p"), row.confirms)
        << row.requested << row.effective << row.pending << row.block;
  }
}

// One complete catalog item. Cases change the id to get a second item, or spoil one field to get a
// refusal.
std::string itemJSON(const JSONFields& changes = {}) {
  return testing::jsonObject({{"id", R"("build-accelerator")"},
                              {"title", R"("Build Accelerator")"},
                              {"category", R"("Build")"},
                              {"summary", R"("s")"},
                              {"content", R"("c")"},
                              {"enabled", "true"},
                              {"state", R"("enabled")"},
                              {"can_toggle", "true"}},
                             changes);
}

// The items argument is the inside of the JSON array: items joined by commas, or an empty string
// for an empty array.
std::string catalogReportJSON(const std::string& items, const JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("application_agents_guidance_catalog.v1")"},
                              {"dry_run", "false"},
                              {"changed", "false"},
                              {"project_root", R"("/p")"},
                              {"application_name", R"("Server")"},
                              {"agents_path", R"("/p/AGENTS.md")"},
                              {"file_exists", "true"},
                              {"items", "[" + items + "]"},
                              {"message", R"("ok")"}},
                             changes);
}

TEST(ApplicationAgentsGuidanceCatalog, Decoding) {
  // Whitespace around the document is accepted, and an empty catalog is a valid answer, not an
  // error.
  const auto empty = decodeApplicationAgentsGuidanceCatalogReport("\n  " + catalogReportJSON("") + "\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  // Unknown keys are ignored both in an item and in the report, so added fields do not break
  // decoding.
  const auto two = decodeApplicationAgentsGuidanceCatalogReport(
      catalogReportJSON(itemJSON({{"extra", "1"}}) + "," + itemJSON({{"id", R"("boolean-comparisons")"},
                                                                  {"state", R"("missing")"}}),
                  {{"extra", "{}"}}));
  ASSERT_TRUE(two);
  // Has to be an ASSERT, because the next line indexes the second item.
  ASSERT_EQ(two->items.size(), 2u);
  EXPECT_EQ(two->items[1].state, ApplicationAgentsGuidanceItemState::missing);
  // The same two items in the opposite order. Equality takes order into account, so a reordered
  // catalog counts as a change.
  const auto swapped = decodeApplicationAgentsGuidanceCatalogReport(
      catalogReportJSON(itemJSON({{"id", R"("boolean-comparisons")"}, {"state", R"("missing")"}}) + "," + itemJSON()));
  EXPECT_NE(*two, *swapped);
  // Covers a missing item field, a missing report field, a state in the wrong case and a null
  // title. One bad item refuses the whole catalog; it is not skipped.
  for (const auto& text : {catalogReportJSON(itemJSON({{"can_toggle", ""}})), catalogReportJSON("", {{"message", ""}}),
                           catalogReportJSON(itemJSON({{"state", R"("Enabled")"}})),
                           catalogReportJSON(itemJSON({{"title", "null"}}))}) {
    const auto r = decodeApplicationAgentsGuidanceCatalogReport(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(std::holds_alternative<DecodingError>(r.error()));
  }
  // The tag is compared exactly: a single trailing space makes it unsupported, with a message of
  // its own.
  const auto tagged = decodeApplicationAgentsGuidanceCatalogReport(
      catalogReportJSON("", {{"schema_version", R"("application_agents_guidance_catalog.v1 ")"}}));
  ASSERT_FALSE(tagged);
  EXPECT_EQ(describe(tagged.error()), "Engine returned an unsupported application AGENTS guidance catalog.");
}

// The defaults carry neither entry counts nor a percent, so a case has only the figures it adds
// itself.
std::string progressLine(const JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("project_delete_progress.v1")"},
                              {"phase", R"("deleting")"},
                              {"message", R"("Deleting project")"},
                              {"cancellable", "true"}},
                             changes);
}

ProjectDeleteProgressEvent event(const JSONFields& changes) {
  auto e = decodeProjectDeleteProgressEvent(progressLine(changes));
  EXPECT_TRUE(e);
  return e ? *e : ProjectDeleteProgressEvent{};
}

TEST(ProjectDeleteProgress, FractionsAndPercents) {
  // The fraction prefers entry counts and uses percent only when there is no usable total; the
  // displayed percent does the opposite. With 30 of 120 and percent 90 the fraction is 0.25 and
  // the display 90. Without a percent, 1 of 8 gives 12.5, shown as 13. Both results are limited to
  // their range, so 9 of 5 gives 1.0 and 100.
  const struct {
    JSONFields fields;
    std::optional<double> fraction;
    std::optional<std::int64_t> percent;
  } cases[] = {
      {{{"current_entries", "30"}, {"total_entries", "120"}, {"percent", "90"}}, 0.25, 90},
      {{{"current_entries", "30"}, {"total_entries", "0"}, {"percent", "40"}}, 0.4, 40},
      {{{"percent", "-3"}}, 0.0, 0},
      {{{"percent", "250"}}, 1.0, 100},
      {{{"current_entries", "3"}}, std::nullopt, std::nullopt},
      {{{"current_entries", "1"}, {"total_entries", "8"}}, 0.125, 13},
      {{{"current_entries", "0"}, {"total_entries", "5"}}, 0.0, 0},
      {{{"current_entries", "9"}, {"total_entries", "5"}}, 1.0, 100},
      {{{"percent", "7"}, {"current_entries", "1"}, {"total_entries", "2"}}, 0.5, 7},
  };
  for (const auto& c : cases) {
    const auto e = event(c.fields);
    EXPECT_EQ(e.fractionCompleted(), c.fraction) << progressLine(c.fields);
    EXPECT_EQ(e.displayPercent(), c.percent) << progressLine(c.fields);
  }
}

TEST(ProjectDeleteProgress, StatesFromEventsAndCancellation) {
  // The phase is trimmed and lowercased before it is compared. A cancel_requested phase marks the
  // state as cancelling and overrides the line's cancellable flag, which is true here.
  const auto state = ProjectDeleteProgressState::fromEvent(event({{"phase", R"(" Cancel_Requested ")"}}));
  EXPECT_EQ(state.phase, "cancel_requested");
  EXPECT_TRUE(state.isCancelling);
  EXPECT_FALSE(state.isCancellable);
  // make() limits what it is given: 1.7 becomes 1.0 and -4 becomes 0. It is also told both
  // cancellable and cancelling, and cancelling wins, so a second cancellation is not offered.
  const auto plain = ProjectDeleteProgressState::make("Deleting project", 1.7, -4, std::nullopt, std::nullopt, true,
                                                      true, "deleting");
  EXPECT_EQ(plain.fractionCompleted, 1.0);
  EXPECT_EQ(plain.displayPercent, 0);
  EXPECT_FALSE(plain.isCancellable);
  const auto running =
      ProjectDeleteProgressState::make("Deleting project", 0.4, 40, std::nullopt, std::nullopt, true, false, "deleting");
  EXPECT_EQ(running.displayText(), "Deleting project 40%");
  EXPECT_EQ(running.accessibilityValue(), "40%");
  // Returns a new state and keeps the progress reached, so the bar does not jump back. In the
  // "deleting" phase the wording speaks of stopping the cleanup.
  const auto stopping = running.requestingCancellation();
  EXPECT_EQ(stopping.message, "Stopping project cleanup");
  EXPECT_EQ(stopping.phase, "cancelling");
  EXPECT_EQ(stopping.fractionCompleted, 0.4);
  EXPECT_TRUE(stopping.isCancelling && !stopping.isCancellable);
  // The phase is set directly here, so it skips the lowercasing seen above. "Deleting" then does
  // not match "deleting" and the general cancellation text is used: the comparison relies on an
  // already normalized phase.
  auto committing = running;
  committing.phase = "Deleting";
  EXPECT_EQ(committing.requestingCancellation().message, "Cancelling project deletion");
  // Without a fraction or percent the state is indeterminate. The text then has no percent, and
  // the accessibility value needs words in its place.
  const auto initial = ProjectDeleteProgressState::make("Deleting project", std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, true, false, "preparing");
  EXPECT_EQ(initial.displayText(), "Deleting project");
  EXPECT_EQ(initial.accessibilityValue(), "In progress");
  EXPECT_TRUE(initial.isIndeterminate());
}

TEST(ProjectDeleteProgress, StreamDecodingKeepsLineOrderAndDropsTheRest) {
  ProjectDeleteProgressStreamDecoder decoder;
  // An unknown phase is kept as it is, so a phase added by the engine still reaches the user. A
  // foreign tag, by contrast, drops its line.
  const auto first = progressLine({{"phase", R"("quarantining")"}});
  const auto second = progressLine({{"phase", R"("unfamiliar")"}});
  // Ten characters hold no line break, so they are buffered and nothing is delivered yet. The next
  // call supplies the rest of the line.
  EXPECT_TRUE(decoder.consume(first.substr(0, 10)).empty());
  // The final line has no line break, so its "last" phase must not appear among the events. The
  // empty line, the plain text and the v2 line are passed over without stopping the stream.
  auto events = decoder.consume(first.substr(10) + "\n\nnot json\n" +
                                progressLine({{"schema_version", R"("project_delete_progress.v2")"}}) + "\n" +
                                second + "\n" + progressLine({{"phase", R"("last")"}}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, "quarantining");
  EXPECT_EQ(events[1].phase, "unfamiliar");
  EXPECT_TRUE(isProjectDeleteProgressLine(second));
  EXPECT_FALSE(isProjectDeleteProgressLine("  "));
  // A line past the bound is dropped whole; the next one is decoded.
  ProjectDeleteProgressStreamDecoder bounded;
  // The long line arrives in two pieces, so the decision to drop it has to last across calls.
  const std::string huge(ProjectDeleteProgressStreamDecoder::maximumLineBytes + 10, 'x');
  EXPECT_TRUE(bounded.consume(huge.substr(0, 700000)).empty());
  EXPECT_TRUE(bounded.consume(huge.substr(700000)).empty());
  // The leading line break ends the oversized line. Without it, the valid text would still belong
  // to that line and be dropped with it.
  events = bounded.consume("\n" + second + "\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, "unfamiliar");
}

// Like the deletion line, it has no counts by default; bytes, files and percent are added by the
// cases.
std::string cloneLine(const JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("clone_project_progress.v1")"},
                              {"phase", R"("copying")"},
                              {"message", R"("Copying files")"}},
                             changes);
}

TEST(ProjectCloneProgress, FractionsPercentsAndLines) {
  // The fraction takes bytes first, then files, then percent, and skips a pair whose total is 0:
  // with 5 of 0 bytes and 3 of 4 files it is 0.75. The display prefers a given percent, otherwise
  // it rounds the fraction, so 3 of 8 files gives 37.5, shown as 38.
  const struct {
    JSONFields fields;
    std::optional<double> fraction;
    std::optional<std::int64_t> percent;
  } cases[] = {
      {{{"current_bytes", "50"}, {"total_bytes", "200"}, {"current_files", "1"}, {"total_files", "2"}, {"percent", "9"}},
       0.25, 9},
      {{{"current_bytes", "5"}, {"total_bytes", "0"}, {"current_files", "3"}, {"total_files", "4"}}, 0.75, 75},
      {{{"percent", "150"}}, 1.0, 100},
      {{{"percent", "-5"}}, 0.0, 0},
      {{}, std::nullopt, std::nullopt},
      {{{"percent", "42"}, {"current_bytes", "1"}, {"total_bytes", "2"}}, 0.5, 42},
      {{{"current_bytes", "1"}, {"total_bytes", "8"}}, 0.125, 13},
      {{{"current_files", "3"}, {"total_files", "8"}}, 0.375, 38},
      {{{"current_files", "3"}, {"total_files", "0"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = decodeProjectCloneProgressEvent(cloneLine(c.fields));
    ASSERT_TRUE(e) << cloneLine(c.fields);
    EXPECT_EQ(e->fractionCompleted(), c.fraction) << cloneLine(c.fields);
    EXPECT_EQ(e->displayPercent(), c.percent) << cloneLine(c.fields);
  }
  // A negative count refuses the line, whereas a negative percent is only raised to 0.
  EXPECT_FALSE(decodeProjectCloneProgressEvent(cloneLine({{"current_bytes", "-1"}})));
  // Clone phases form a fixed set, unlike deletion phases, where an unknown name is kept.
  EXPECT_FALSE(decodeProjectCloneProgressEvent(cloneLine({{"phase", R"("waiting")"}})));
  EXPECT_TRUE(isProjectCloneProgressLine(cloneLine()));
  EXPECT_FALSE(isProjectCloneProgressLine(cloneLine({{"schema_version", R"("clone_project_progress.v2")"}})));

  ProjectCloneProgressStreamDecoder decoder;
  // The decoder does not filter by tag, though isProjectCloneProgressLine does. The "finalizing"
  // phase lets the assertion below tell this line from the first one.
  const auto other = cloneLine({{"schema_version", R"("other")"}, {"phase", R"("finalizing")"}});
  EXPECT_TRUE(decoder.consume(cloneLine().substr(0, 9)).empty());
  const auto events = decoder.consume(cloneLine().substr(9) + "\n \nnot json\n" +
                                      cloneLine({{"phase", R"("odd")"}}) + "\n" + other + "\n" + cloneLine());
  ASSERT_EQ(events.size(), 2u);  // the line of another tag is delivered; the unfinished last one is not
  EXPECT_EQ(events[1].phase, ProjectCloneProgressPhase::finalizing);

  // A line past the bound ends the progress with the reason; nothing after it is decoded.
  ProjectCloneProgressStreamDecoder bounded;
  // One byte past the bound is enough, and no line break is needed to notice it.
  EXPECT_TRUE(bounded.consume(std::string(ProjectCloneProgressStreamDecoder::maximumLineBytes + 1, 'x')).empty());
  EXPECT_EQ(bounded.failure(), std::string(ProjectCloneProgressStreamDecoder::overflowMessage));
  // Unlike the deletion decoder, this one does not recover at the next line break: a complete,
  // valid line still gives no event once the failure is set.
  EXPECT_TRUE(bounded.consume("\n" + cloneLine() + "\n").empty());

  // The final report is accepted under any tag, and a missing cancelled field reads as false. The
  // second document lacks copied and files_copied and is refused.
  const auto report = decodeProjectCloneReport(
      R"({"schema_version":"anything","dry_run":false,"source_project_root":"/p","target_project_root":"/p-2",)"
      R"("copied":true,"message":"Cloned","files_copied":3})");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->cancelled);
  EXPECT_FALSE(decodeProjectCloneReport(R"({"schema_version":"x","dry_run":false,"source_project_root":"/p",)"
                                        R"("target_project_root":"/q","message":"m"})"));
}

TEST(ProjectImport, SelectionAndValidation) {
  namespace P = ProjectImportSelectionPolicy;
  using K = ProjectImportSelectionError::Kind;
  // The count is checked before the busy flag: with nothing selected and another import running,
  // the error is still about the count.
  EXPECT_EQ(P::selectedURL({}, true).error(), (ProjectImportSelectionError{K::invalidSelectionCount, 0}));
  EXPECT_EQ(P::selectedURL({"file:///a", "file:///b"}, false).error().count, 2u);
  EXPECT_EQ(P::selectedURL({"https://example.invalid/p.zip"}, false).error().kind, K::nonFileURL);
  // The selection itself is valid here, so only the busy flag can be the cause of the refusal.
  EXPECT_EQ(P::selectedURL({"file:///a"}, true).error().description(), "Another project is already being added.");
  EXPECT_EQ(P::selectedURL({"file:///a"}, false), "file:///a");

  testing::TempDir dir;
  // The temporary directory may itself lie behind a link, as /var does on macOS. Resolving it
  // first lets the paths below equal the resolved ones the validator compares.
  const auto base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "real");
  std::filesystem::create_directory_symlink(base / "real", base / "link");
  // Fills the report directly, without JSON, so that combinations the engine should not send can
  // be tried. Any kind other than "zip" makes a folder report.
  const auto report = [&](const std::string& kind, const std::string& source, const std::string& target,
                          std::optional<std::string> extraction, bool extracted, std::string tag = "project_import.v1") {
    ProjectImportReport r;
    r.schemaVersion = std::move(tag);
    r.sourcePath = source;
    r.sourceKind = kind == "zip" ? ProjectImportSourceKind::zip : ProjectImportSourceKind::folder;
    r.targetProjectRoot = target;
    r.extractionRoot = std::move(extraction);
    r.extracted = extracted;
    return r;
  };
  using E = ProjectImportReportValidationError;
  const std::string real = (base / "real").string(), link = (base / "link").string();
  // The expected path is what the user selected; the result is either the normalized project root
  // or the first rule broken. A folder report must have equal source and target and no extraction
  // root, not even an empty one. A ZIP target must equal or lie inside its extraction root:
  // /x/imports/app-2 is not inside /x/imports/app, but it is inside /x/imports.
  const struct {
    ProjectImportReport report;
    std::string expected;
    std::expected<std::string, E> result;
  } cases[] = {
      {report("folder", real, real, std::nullopt, false), link, real},  // the selection went through a link
      {report("folder", real, real + "/./", std::nullopt, false, "project_import.v2"), real,
       std::unexpected(E::unsupportedSchema)},
      {report("folder", "projects/app", real, std::nullopt, false), real, std::unexpected(E::invalidSourcePath)},
      {report("folder", real, real, std::nullopt, false), "/elsewhere", std::unexpected(E::unexpectedSourcePath)},
      {report("folder", real, "rel", std::nullopt, false), real, std::unexpected(E::invalidTargetProjectRoot)},
      {report("folder", real, real, "", false), real, std::unexpected(E::inconsistentFolderReport)},
      {report("folder", real, real, std::nullopt, true), real, std::unexpected(E::inconsistentFolderReport)},
      {report("folder", real, real + "-2", std::nullopt, false), real, std::unexpected(E::inconsistentFolderReport)},
      {report("zip", "/x/a.zip", "/x/imports/app-2", "/x/imports/app", true), "/x/a.zip",
       std::unexpected(E::inconsistentZIPReport)},
      {report("zip", "/x/a.zip", "/x/imports/./app-2/", "/x/imports", true), "/x/a.zip", "/x/imports/app-2"},
      {report("zip", "/x/a.zip", "/x/imports", "/x/imports", true), "/x/a.zip", "/x/imports"},
      {report("zip", "/x/a.zip", "/x/imports/app", " ", true), "/x/a.zip", std::unexpected(E::inconsistentZIPReport)},
      {report("zip", "/x/a.zip", "/x/imports/app", "/x/imports", false), "/x/a.zip",
       std::unexpected(E::inconsistentZIPReport)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProjectImportReportValidator::validatedTargetProjectRoot(c.report, c.expected), c.result)
        << c.report.sourcePath << " -> " << c.report.targetProjectRoot;
  EXPECT_EQ(describe(E::inconsistentZIPReport), "Engine returned an inconsistent ZIP import report.");
  // An unknown source kind is refused while decoding, so the validator only has folder and ZIP
  // reports to judge.
  EXPECT_FALSE(decodeProjectImportReport(
      R"({"schema_version":"project_import.v1","source_path":"/a","source_kind":"tar","target_project_root":"/a",)"
      R"("extracted":false,"warnings":[],"message":"m"})"));
}

TEST(ProjectDeleteResult, Outcomes) {
  // A finished real deletion must have removed the project, though its cleanup may be incomplete.
  // A cancelled one needs exactly one of the two: removed with cleanup left over, or not removed
  // and cleaned up. A dry run that claims removal is inconsistent. Cancellation counts as
  // post-commit when the project is gone but the cleanup is unfinished.
  const struct {
    bool dryRun, cancelled, removed, cleanup, consistent, postCommit;
  } table[] = {
      {true, false, true, true, false, false},   {true, true, false, true, true, false},
      {true, false, false, false, false, false}, {false, false, true, false, true, false},
      {false, false, false, true, false, false}, {false, true, true, false, true, true},
      {false, true, true, true, false, false},   {false, true, false, true, true, false},
      {false, true, false, false, false, false},
  };
  for (const auto& row : table) {
    ProjectDeleteResult r;
    r.dryRun = row.dryRun;
    r.cancelled = row.cancelled;
    r.projectRemoved = row.removed;
    r.cleanupComplete = row.cleanup;
    EXPECT_EQ(r.hasConsistentOutcome(), row.consistent) << row.dryRun << row.cancelled << row.removed << row.cleanup;
    // Checked on each row as well, so an inconsistent result, such as cancelled, removed and fully
    // cleaned up, is not taken for a post-commit cancellation.
    EXPECT_EQ(r.isPostCommitCancellation(), row.postCommit);
  }
}

}  // namespace
}  // namespace velmora::mac
