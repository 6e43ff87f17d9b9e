/*
 * Exercises enabling and disabling the managed editor settings against real files: editor.xml and
 * a state file that holds what is needed to undo the change. Enabling records the original and the
 * hashes of the texts it will write, puts a transient text with a marker in place, and ends with
 * the managed text and an `applied` state. Disabling uses that state to bring the original back
 * and then removes it. The tests cover the full round trip, resuming after an interruption, edits
 * made in between, an older state, and states that must not be used.
 */
#include "lightweight_ide/editor_transaction.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

// Covers different starting points for managed settings: code vision is explicitly on, one
// provider has an entry, and `InlayHintsSettings` is missing altogether. `SHOW_BREADCRUMBS` is not
// managed, and its uneven spacing would reveal a reformatted file.
const std::string kUserEditor =
    "<application>\n"
    "  <component name=\"CodeVisionSettings\">\n"
    "    <option name=\"enabled\" value=\"true\" />\n"
    "  </component>\n"
    "  <component name=\"EditorSettings\">\n"
    "    <option name=\"SHOW_BREADCRUMBS\"   value=\"true\"/>\n"
    "  </component>\n"
    "  <component name=\"DeclarativeInlayHintsSettings\">\n"
    "    <option name=\"providerIdToEnabled\">\n"
    "      <map>\n"
    "        <entry key=\"java.method.chains\" value=\"true\" />\n"
    "      </map>\n"
    "    </option>\n"
    "  </component>\n"
    "</application>\n";

// Adds access to editor.xml and a hand-built state on top of the project fixture, which supplies
// `context`.
class LightweightIdeEditorTransaction : public lightweight_ide::testing::ProjectTest {
 protected:
  // A missing file gives no value instead of an empty string, so tests can tell "restored to
  // absent" from "left empty".
  std::optional<std::string> editor() const {
    if (!fs::exists(context.editor_settings_path)) return std::nullopt;
    return read_file(context.editor_settings_path);
  }
  void put_editor(const std::string& text) { write_file_creating_parents(context.editor_settings_path, text); }
  std::string ambiguous() const {
    return fmt::format(
        "Lightweight IDE found an ambiguous managed-setting change in `{}`; no editor setting was overwritten",
        context.editor_settings_path.native());
  }
  // The state an enable records before it writes anything.
  LightweightEditorProvenance prepared_state() {
    // Reads the current editor.xml, so the wanted original must be in place before the call. The
    // function itself writes neither file.
    auto observed = read_observed_editor_settings_for_context(context).value();
    LightweightEditorProvenance state;
    state.schema_version = std::string(kEditorStateSchema);
    state.profile_config_id = context.profile_config_id;
    state.transaction_id = new_transaction_id().value();
    auto transient = render_transient_editor_settings(observed, state.transaction_id).value();
    std::vector<std::string> ids(kManagedProviderIds.begin(), kManagedProviderIds.end());
    // The final text is rendered from the parsed transient text, not from the original. The two
    // hashes below therefore describe successive forms of one document, and a later run can
    // recognize either of them on disk.
    auto final_text = render_final_editor_settings_from_transient_for_provider_ids(
                          inspect_editor_settings_xml(transient, "<t>").value(), ids)
                          .value();
    state.expected_transient_sha256 = sha256_hex(transient);
    state.expected_managed_sha256 = sha256_hex(final_text);
    state.original = capture_editor_original(observed);
    return state;
  }
};

TEST_F(LightweightIdeEditorTransaction, EnableThenDisableGivesTheOriginalBack) {
  for (const std::optional<std::string>& original :
       {std::optional<std::string>(kUserEditor), std::optional<std::string>()}) {
    SCOPED_TRACE(original ? "user file" : "no file");
    // Removing a file that does not exist is not an error, so this also works when there is
    // nothing to remove yet.
    fs::remove(context.editor_settings_path);
    if (original) put_editor(*original);
    // With `true` as second argument the call only reports that there is something to change;
    // neither editor.xml nor the state is written.
    EXPECT_TRUE(enable_lightweight_editor_settings(context, true).value());
    EXPECT_EQ(editor(), original);
    EXPECT_FALSE(fs::exists(context.editor_provenance_path));

    auto enabled = enable_lightweight_editor_settings(context, false);
    ASSERT_TRUE(enabled) << enabled.error().text();
    EXPECT_TRUE(*enabled);
    auto state = read_editor_provenance(context).value();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state.phase, LightweightIdeTransactionPhase::applied);
    EXPECT_EQ(state->state.original.file_existed, original.has_value());
    // Matching the managed hash shows that the final text is in place and no longer the transient
    // one with its marker.
    EXPECT_EQ(sha256_hex(*editor()), state->state.expected_managed_sha256);
    auto observed = read_observed_editor_settings_for_context(context).value();
    EXPECT_EQ(editor_status_for_snapshot("e", observed, state->state).value(), EditorManagementStatus::managed);
    if (original) {
      EXPECT_NE(editor()->find("<option name=\"SHOW_BREADCRUMBS\"   value=\"true\"/>"), std::string::npos);
    } else {
      EXPECT_TRUE(editor()->starts_with("<application>\n  <component name=\"CodeVisionSettings\">"));
    }

    // Enabling again finds nothing to do. The state text must stay identical too, since recording
    // an original now would capture the managed values as if they were the user's.
    EXPECT_FALSE(enable_lightweight_editor_settings(context, false).value());
    EXPECT_EQ(read_editor_provenance(context).value()->text, state->text);

    // A dry run of disabling reports the pending change but must leave the state, which the real
    // run still needs.
    EXPECT_TRUE(disable_lightweight_editor_settings(context, true).value());
    EXPECT_TRUE(fs::exists(context.editor_provenance_path));
    auto disabled = disable_lightweight_editor_settings(context, false);
    ASSERT_TRUE(disabled) << disabled.error().text();
    EXPECT_EQ(editor(), original);
    EXPECT_FALSE(fs::exists(context.editor_provenance_path));
    // Without a state there is nothing to undo, and that is a plain `false`, not an error.
    EXPECT_FALSE(disable_lightweight_editor_settings(context, false).value());
  }
}

// A run stopped after its state was written, before or after the transient editor.xml, resumes
// with the same transaction id.
TEST_F(LightweightIdeEditorTransaction, InterruptedRunsResumeWithTheirTransactionId) {
  for (bool transient_written : {false, true}) {
    SCOPED_TRACE(transient_written ? "transient written" : "state only");
    // Must come before `prepared_state`, which captures its original and computes its hashes from
    // this file.
    put_editor(kUserEditor);
    auto state = prepared_state();
    // No state exists yet, so there is no previous text to pass; a later test passes the loaded
    // text when it replaces one.
    ASSERT_TRUE(persist_editor_provenance(context, state, std::nullopt));
    if (transient_written) {
      // Rendered with the id of the stored state, so the file hashes to the transient value
      // recorded there.
      put_editor(render_transient_editor_settings(read_observed_editor_settings_for_context(context).value(),
                                                  state.transaction_id)
                     .value());
      auto observed = read_observed_editor_settings_for_context(context).value();
      // A file in its transient form counts as an unfinished run, not as a change by the user.
      EXPECT_EQ(editor_status_for_snapshot("e", observed, state).value(), EditorManagementStatus::recoverable);
    }
    ASSERT_TRUE(enable_lightweight_editor_settings(context, false).value());
    auto loaded = read_editor_provenance(context).value().value();
    EXPECT_EQ(loaded.state.transaction_id, state.transaction_id);
    EXPECT_EQ(loaded.state.phase, LightweightIdeTransactionPhase::applied);
    // The resumed run ends with exactly the text whose hash was recorded before the interruption.
    EXPECT_EQ(sha256_hex(*editor()), state.expected_managed_sha256);
    ASSERT_TRUE(disable_lightweight_editor_settings(context, false));
    // Still possible after resuming, because the original was recorded before editor.xml was first
    // touched.
    EXPECT_EQ(editor(), kUserEditor);
  }
}

TEST_F(LightweightIdeEditorTransaction, ChangesOfManagedLeavesAreRefusedOthersAreKept) {
  put_editor(kUserEditor);
  ASSERT_TRUE(enable_lightweight_editor_settings(context, false));
  auto managed = *editor();
  auto unmanaged_change = managed;
  unmanaged_change.replace(unmanaged_change.find("SHOW_BREADCRUMBS\"   value=\"true\""), 32,
                           "SHOW_BREADCRUMBS\"   value=\"false\"");
  put_editor(unmanaged_change);
  // The edit changes the hash of the whole file, yet enabling reports nothing to do: what counts
  // is the managed leaves, not a match of every byte.
  EXPECT_FALSE(enable_lightweight_editor_settings(context, false).value());

  // The search below starts at `InlayHintsSettings`, because the `CodeVisionSettings` component
  // holds an option with the same text earlier in the file.
  auto flipped = unmanaged_change;
  // Inlay hints had no option before: "true" is neither its original nor its managed form.
  auto at = flipped.find("<option name=\"enabled\" value=\"false\" />", flipped.find("InlayHintsSettings"));
  flipped.replace(at, 40, "<option name=\"enabled\" value=\"true\" />");
  put_editor(flipped);
  // Kept to show that a refusal leaves the state alone as well as editor.xml, so the original can
  // still be restored once the conflict is resolved.
  const auto state_before = read_file(context.editor_provenance_path);
  EXPECT_EQ(error_of(enable_lightweight_editor_settings(context, false)), ambiguous());
  EXPECT_EQ(error_of(disable_lightweight_editor_settings(context, false)), ambiguous());
  EXPECT_EQ(editor(), flipped);
  EXPECT_EQ(read_file(context.editor_provenance_path), state_before);

  // With the state gone, a marker shows that a run was under way but not what the original was, so
  // both directions refuse. The marker is well formed, so the error can only be about the absent
  // state.
  fs::remove(context.editor_provenance_path);
  put_editor("<application>\n  <!-- velmora:lightweight-ide-editor:" + std::string(32, 'c') + " -->\n</application>\n");
  const auto orphan = fmt::format(
      "Lightweight IDE found an editor transaction marker in `{}` without matching restoration state; no file was "
      "changed",
      context.editor_settings_path.native());
  EXPECT_EQ(error_of(enable_lightweight_editor_settings(context, false)), orphan);
  EXPECT_EQ(error_of(disable_lightweight_editor_settings(context, false)), orphan);
}

TEST_F(LightweightIdeEditorTransaction, ALegacyStateGainsTheFourthProvider) {
  put_editor(kUserEditor);
  ASSERT_TRUE(enable_lightweight_editor_settings(context, false));
  // What an earlier version left: three providers in the state and in editor.xml.
  auto loaded = read_editor_provenance(context).value().value();
  auto legacy = loaded.state;
  // The provider is taken out of the state here and out of editor.xml below; the two have to agree
  // to look like an earlier run. The recorded hashes still describe the text with four providers,
  // so the status below has to come from the leaves.
  legacy.original.declarative.providers.erase("java.implicit.types");
  ASSERT_TRUE(persist_editor_provenance(context, legacy, loaded.text));
  auto text = *editor();
  // The whole line with its indentation and newline, so that erasing it leaves no gap and the same
  // string can be looked for after the upgrade.
  const std::string entry = "        <entry key=\"java.implicit.types\" value=\"false\" />\n";
  text.erase(text.find(entry), entry.size());
  put_editor(text);

  EXPECT_EQ(editor_status_for_snapshot("e", read_observed_editor_settings_for_context(context).value(), legacy).value(),
            EditorManagementStatus::recoverable);
  EXPECT_TRUE(enable_lightweight_editor_settings(context, false).value());
  auto upgraded = read_editor_provenance(context).value().value();
  // The upgrade adds the missing provider to the stored original; without that, disabling could
  // not tell that its entry was absent and has to be removed.
  EXPECT_EQ(upgraded.state.original.declarative.providers.size(), 4u);
  EXPECT_NE(editor()->find(entry), std::string::npos);
  ASSERT_TRUE(disable_lightweight_editor_settings(context, false));
  EXPECT_EQ(editor(), kUserEditor);
}

TEST_F(LightweightIdeEditorTransaction, ForeignOrBrokenStatesAreRefused) {
  put_editor(kUserEditor);
  ASSERT_TRUE(enable_lightweight_editor_settings(context, false));
  const auto good = read_file(context.editor_provenance_path);
  const auto inconsistent =
      fmt::format("Lightweight IDE editor state `{}` is internally inconsistent; refusing an ambiguous restore",
                  context.editor_provenance_path.native());
  auto other = good;
  // The replacement has the same length as the real id, so the state stays well formed and is
  // refused only for belonging to another profile.
  other.replace(other.find(context.profile_config_id), 64, std::string(64, 'd'));
  write_file(context.editor_provenance_path, other);
  EXPECT_EQ(error_of(read_editor_provenance(context)), inconsistent);
  write_file(context.editor_provenance_path, good);
  auto two = read_editor_provenance(context).value()->state;
  // Two providers are left. The set of four and the older set of three are accepted, but not this
  // one, and it is refused on serializing, before anything could be written.
  two.original.declarative.providers.erase("java.method.chains");
  two.original.declarative.providers.erase("java.implicit.types");
  EXPECT_EQ(error_of(serialize_editor_provenance_candidate(context, two)), inconsistent);
  auto extra = good;
  // Adds a key the format does not know while the JSON stays valid. Unknown keys make parsing fail
  // instead of being ignored.
  extra.insert(extra.find("\"created_at_unix_ms\""), "\"note\": 1,\n  ");
  write_file(context.editor_provenance_path, extra);
  // Only the start is compared, as the rest of the message depends on the details of the parse
  // failure.
  EXPECT_TRUE(error_of(read_editor_provenance(context)).starts_with("failed to parse Lightweight IDE editor state"));
}

}  // namespace
}  // namespace velmora::lightweight_ide
