/*
 * Checks the transaction that sets the editor tab limit to 0 in a profile's settings file and
 * later puts back what was there. Enabling stores the original state with the hashes of two texts,
 * a transient one that carries a marker comment and a final one without it; disabling restores
 * from that state and removes it. run() reads both files afresh on each call, so the tests edit
 * them between calls to imitate an interruption or a foreign change. The remaining tests cover how
 * strictly the settings XML and the state file are read and how large a state may be.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "lightweight_ide/tab_limit_transaction.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

class LightweightIdeTabLimit : public lightweight_ide::testing::ProjectTest {
 protected:
  void put_settings(const std::string& text) { write_file_creating_parents(context.ui_lnf_path, text); }
  // nullopt stands for a missing file, which keeps it apart from an empty one and lets the result
  // be compared directly with Case::original.
  std::optional<std::string> settings() const {
    if (!fs::exists(context.ui_lnf_path)) return std::nullopt;
    return read_file(context.ui_lnf_path);
  }
  // Takes both snapshots from disk and then hands them to the operation. TRY returns early with
  // the error of a failed read, so error_of sees refusals from reading and from changing in the
  // same way.
  Result<TabLimitReport> run(bool enable, bool dry_run = false) {
    auto observed = TRY(read_observed_settings_for_context(context));
    auto provenance = TRY(read_provenance(context));
    return enable ? enable_lightweight_ide(context, observed, provenance, dry_run)
                  : disable_lightweight_ide(context, observed, provenance, dry_run);
  }
  // The refusal expected when the value on disk is neither 0 nor the original, in which case no
  // direction is certain.
  std::string ambiguous() const {
    return fmt::format(
        "Lightweight IDE found an ambiguous tab-limit change in `{}`: the value is neither the managed 0 nor the "
        "captured original state; no file was changed",
        context.ui_lnf_path.native());
  }
};

// Each original comes back byte for byte after enable and disable; the managed form differs only
// in the option.
TEST_F(LightweightIdeTabLimit, EnableThenDisableGivesTheOriginalBack) {
  // `original` is nullopt when there is no settings file at first, `managed` is the exact text
  // expected after enabling, and `kind` is how the original must be classified.
  struct Case {
    const char* name;
    std::optional<std::string> original;
    std::string managed;
    LightweightIdeSettingState kind;
  };
  // An option that was already there is replaced by this one spelling, whatever its quotes,
  // spacing or attribute order, so the old spelling has to be kept in the state to be restored.
  const std::string managed_option = R"(<option name="EDITOR_TAB_LIMIT" value="0" />)";
  // The originals hold details that a parse and rewrite of the XML would lose: a comment, doubled
  // spaces, CRLF line ends, single quotes, a separate end tag and a missing final newline.
  // Inserted lines must follow the file's own layout. A missing component is classified as
  // option_absent, like a missing option; only a missing file is file_absent.
  const std::vector<Case> cases = {
      {"no file", std::nullopt,
       "<application>\n  <component name=\"UISettings\">\n    " + managed_option + "\n  </component>\n</application>\n",
       LightweightIdeSettingState::file_absent},
      {"other options, no tab limit",
       "<application>\n  <!-- mine -->\n  <component name=\"UISettings\">\n    <option name=\"A\"  value=\"1\"/>\n  "
       "</component>\n</application>\n",
       "<application>\n  <!-- mine -->\n  <component name=\"UISettings\">\n    <option name=\"A\"  value=\"1\"/>\n   "
       " " +
           managed_option + "\n  </component>\n</application>\n",
       LightweightIdeSettingState::option_absent},
      {"no component", "<application>\n  <component name=\"Other\" />\n</application>",
       "<application>\n  <component name=\"Other\" />\n  <component name=\"UISettings\">\n    " + managed_option +
           "\n  </component>\n</application>",
       LightweightIdeSettingState::option_absent},
      {"explicit 30, odd spacing",
       "<application>\r\n  <component name=\"UISettings\">\r\n    <option   value = '30' "
       "name=\"EDITOR_TAB_LIMIT\"/>\r\n  "
       "</component>\r\n</application>\r\n",
       "<application>\r\n  <component name=\"UISettings\">\r\n    " + managed_option +
           "\r\n  </component>\r\n</application>\r\n",
       LightweightIdeSettingState::explicit_value},
      {"the user's own 0",
       "<application><component name=\"UISettings\"><option name=\"EDITOR_TAB_LIMIT\" "
       "value=\"0\"></option></component></application>",
       "<application><component name=\"UISettings\">" + managed_option + "</component></application>",
       LightweightIdeSettingState::explicit_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one project, so the previous settings file has to go. Removing a file that
    // is not there is not an error.
    fs::remove(context.ui_lnf_path);
    if (c.original) put_settings(*c.original);
    auto before = read_observed_settings_for_context(context).value();
    // Only the case with the user's own 0 gets in here, as an absent limit does not equal 0. The
    // value alone does not say who set it: without stored state the report calls it unmanaged,
    // while the dry run gives the status that enabling would lead to.
    if (c.original && before.tab_limit == 0u) {
      EXPECT_EQ(run(true, true).value().status, LightweightIdeStatus::managed_enabled);
      EXPECT_EQ(report_for_snapshot(context, before, std::nullopt, std::nullopt, false, false, "m").value().status,
                LightweightIdeStatus::unmanaged_enabled);
    }
    // A dry run reports the change it would make, so `changed` is true although neither the
    // settings nor the state file may be touched.
    auto dry = run(true, true);
    // The streamed text is evaluated only if the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(dry) << dry.error().text();
    EXPECT_TRUE(dry->dry_run && dry->changed);
    EXPECT_EQ(dry->status, LightweightIdeStatus::managed_enabled);
    EXPECT_EQ(settings(), c.original);
    EXPECT_FALSE(fs::exists(context.provenance_path));

    auto enabled = run(true);
    ASSERT_TRUE(enabled) << enabled.error().text();
    EXPECT_EQ(enabled->message, "Lightweight IDE set the Studio editor tab limit to 0");
    EXPECT_TRUE(enabled->managed && enabled->effective_enabled && enabled->changed);
    ASSERT_TRUE(enabled->original_state);
    EXPECT_EQ(enabled->original_state->kind, c.kind);
    EXPECT_EQ(settings(), c.managed);
    // The state must have reached its last phase, and its hash covers the whole managed file, not
    // just the option.
    auto state = read_provenance(context).value();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state.phase, LightweightIdeTransactionPhase::applied);
    EXPECT_EQ(state->state.expected_managed_sha256, sha256_hex(c.managed));

    // Enabling twice must leave the state text as it is. Capturing the original again would record
    // the managed 0 in its place, and disabling could no longer bring the first value back.
    auto again = run(true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "Lightweight IDE already manages the Studio editor tab limit at 0");
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(read_provenance(context).value()->text, state->text);

    // The restore needs no help from the test: the original text is rebuilt from the managed file
    // and the stored state alone.
    auto disabled = run(false);
    ASSERT_TRUE(disabled) << disabled.error().text();
    EXPECT_EQ(disabled->message, "Lightweight IDE restored the tab-limit state captured before it was enabled");
    EXPECT_EQ(settings(), c.original);
    EXPECT_FALSE(fs::exists(context.provenance_path));
    // With no state left there is nothing to restore, so disabling again succeeds without a
    // change.
    EXPECT_EQ(run(false).value().changed, false);
  }
}

// A run stopped after the transient form was written (state "prepared") is finished by enable,
// or restored by disable.
TEST_F(LightweightIdeTabLimit, AnInterruptedRunIsFinishedOrRestored) {
  // The component is present but empty. That differs from a missing component, because restoring
  // must leave the empty element where it was.
  const std::string original = "<application>\n  <component name=\"UISettings\">\n  </component>\n</application>\n";
  // Each pass rebuilds the same half-finished transaction. The enable pass disables at its end, so
  // both passes must finish with the original text and no state file.
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enable" : "disable");
    put_settings(original);
    auto observed = read_observed_settings_for_context(context).value();
    // Built by hand to match what a run leaves when it stops between the transient and the final
    // text; phase keeps its default value.
    LightweightIdeProvenance state;
    state.profile_config_id = context.profile_config_id;
    state.transaction_id = new_transaction_id().value();
    // The final text comes from parsing the transient one and taking the marker out, which is the
    // step still to be done after an interruption.
    auto transient = render_transient_settings(observed, state.transaction_id).value();
    auto final_text =
        render_final_settings_from_transient(inspect_settings_xml(transient, "<transient>").value()).value();
    // The marker stands on its own line right before the option, with the same indentation.
    EXPECT_NE(transient.find("    <!-- velmora:lightweight-ide:" + state.transaction_id + " -->\n    <option"),
              std::string::npos);
    // Storing both hashes lets a later run recognise which of the two texts it finds on disk.
    state.expected_transient_sha256 = sha256_hex(transient);
    state.expected_managed_sha256 = sha256_hex(final_text);
    // The option was absent but its component was not, so there is neither a limit nor an option
    // text to keep.
    state.original = {LightweightIdeSettingState::option_absent, std::nullopt, true, true, std::nullopt};
    // The state is saved before the settings are written. In the reverse order, a stop in between
    // would leave a marked file with no state to restore it from. The final nullopt says that no
    // earlier state is expected.
    ASSERT_TRUE(persist_provenance(context, state, std::nullopt));
    put_settings(transient);

    // One call has to complete the work from what is on disk, whichever direction is asked for.
    auto report = run(enable);
    ASSERT_TRUE(report) << report.error().text();
    if (enable) {
      EXPECT_EQ(report->message,
                "Lightweight IDE removed its transient marker and set the Studio editor tab limit to 0");
      EXPECT_EQ(settings(), final_text);
      EXPECT_EQ(read_provenance(context).value()->state.phase, LightweightIdeTransactionPhase::applied);
      ASSERT_TRUE(run(false));
    }
    EXPECT_EQ(settings(), original);
    EXPECT_FALSE(fs::exists(context.provenance_path));
  }
}

TEST_F(LightweightIdeTabLimit, ForeignChangesAndStrayMarkersAreRefused) {
  put_settings(
      "<application>\n  <component name=\"UISettings\">\n    <option name=\"EDITOR_TAB_LIMIT\" value=\"30\" />\n  "
      "</component>\n</application>\n");
  ASSERT_TRUE(run(true));
  // Nine is the length of value="0" with its quotes. replace returns a reference into a temporary
  // string, and `auto` copies it before that temporary is destroyed; a reference here would
  // dangle.
  auto changed = settings()->replace(settings()->find("value=\"0\""), 9, "value=\"5\"");
  put_settings(changed);
  auto state_before = read_file(context.provenance_path);
  // The value 5 is neither the managed 0 nor the original 30, so enabling and disabling would both
  // overwrite a choice somebody made later. Both must refuse.
  EXPECT_EQ(error_of(run(true)), ambiguous());
  EXPECT_EQ(error_of(run(false)), ambiguous());
  auto observed = read_observed_settings_for_context(context).value();
  // A plain report refuses as well, rather than give a status to a value it cannot place.
  EXPECT_EQ(error_of(report_for_snapshot(context, observed, read_provenance(context).value()->state, std::nullopt,
                                         false, false, "m")),
            ambiguous());
  // Both files must be as they were: a refusal may not alter the state either, or the original 30
  // would be lost.
  EXPECT_EQ(settings(), changed);
  EXPECT_EQ(read_file(context.provenance_path), state_before);

  // The state has to go first. The marker written next is well formed, with 32 digits, but no
  // stored original belongs to it, so there is nothing to finish and nothing to restore.
  fs::remove(context.provenance_path);
  put_settings("<application>\n  <component name=\"UISettings\">\n    <!-- velmora:lightweight-ide:" +
               std::string(32, 'a') + " -->\n  </component>\n</application>\n");
  const auto stray = fmt::format(
      "Lightweight IDE found a transaction marker in `{}` without matching restoration state; no file was changed",
      context.ui_lnf_path.native());
  EXPECT_EQ(error_of(run(true)), stray);
  EXPECT_EQ(error_of(run(false)), stray);
}

TEST(LightweightIdeSettingsInspection, MalformedSettingsAreRefused) {
  // Puts the given XML inside the component where the option belongs, so that a case differs from
  // valid settings only in that part.
  const auto wrap = [](const std::string& inner) {
    return "<application><component name=\"UISettings\">" + inner + "</component></application>";
  };
  const std::string option = "<option name=\"EDITOR_TAB_LIMIT\" value=\"1\" />";
  // Each text breaks one rule, so the message shows which check caught it. A sign is refused even
  // in +5, and an empty value gets a different message from a missing one. 18446744073709551616 is
  // 2^64, one more than a 64-bit unsigned integer can hold, and counts as out of range, not as
  // malformed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {wrap(option + option), "Lightweight IDE settings `f` contain multiple `EDITOR_TAB_LIMIT` options"},
      {"<application><x><component name=\"UISettings\" /></x></application>",
       "Lightweight IDE settings `f` contain a nested `UISettings` component"},
      {"<application><!-- velmora:lightweight-ide:" + std::string(32, 'a') +
           " --><component name=\"UISettings\" /></application>",
       "Lightweight IDE settings `f` place a transaction marker outside `UISettings`"},
      {wrap("<!-- velmora:lightweight-ide:xyz -->"),
       "Lightweight IDE settings `f` contain an invalid transaction marker"},
      {"<application>" + option + "</application>",
       "Lightweight IDE settings `f` place `EDITOR_TAB_LIMIT` outside `UISettings`"},
      {wrap("<option name=\"EDITOR_TAB_LIMIT\" value=\"+5\" />"),
       "Lightweight IDE option `EDITOR_TAB_LIMIT` in `f` is not a non-negative integer"},
      {wrap("<option name=\"EDITOR_TAB_LIMIT\" value=\"\" />"),
       "Lightweight IDE option `EDITOR_TAB_LIMIT` in `f` is not a non-negative integer"},
      {wrap("<option name=\"EDITOR_TAB_LIMIT\" />"), "Lightweight IDE option `EDITOR_TAB_LIMIT` in `f` has no value"},
      {wrap("<option name=\"EDITOR_TAB_LIMIT\" value=\"18446744073709551616\" />"),
       "Lightweight IDE option `EDITOR_TAB_LIMIT` in `f` is outside the supported integer range"},
      {"<settings />", "Lightweight IDE settings `f` must have an <application> root"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(inspect_settings_xml(text, "f")), error) << text;
  // One less, 2^64 - 1, is still accepted, so the limit is exactly that of the type.
  EXPECT_EQ(inspect_settings_xml(wrap("<option name=\"EDITOR_TAB_LIMIT\" value=\"18446744073709551615\" />"), "f")
                .value()
                .tab_limit,
            UINT64_MAX);
}

TEST_F(LightweightIdeTabLimit, StateFilesAreReadStrictly) {
  // There is no component here, so the stored original has component_existed false and a null
  // tab_limit. The edits below search for exactly that text.
  put_settings("<application />\n");
  ASSERT_TRUE(run(true));
  const auto good = read_file(context.provenance_path);
  const auto path = context.provenance_path.native();
  const auto inconsistent =
      fmt::format("Lightweight IDE state `{}` is internally inconsistent; refusing an ambiguous restore", path);
  // Changes the first occurrence in a fresh copy of the good text, so the cases do not affect each
  // other. If the text is not found, the expectation reports it and replace then throws
  // out_of_range, so a change in the state's layout cannot go unnoticed.
  auto edited = [&](const std::string& from, const std::string& to) {
    auto text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const auto id = read_provenance(context).value()->state.transaction_id;
  const auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // `error` is compared as a prefix, so a case may give just the beginning of the message.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Some differences of form are accepted: an id in capitals, a phase written as an object with
  // one key, and an optional key left out. The phase name itself is case-sensitive, and unknown
  // keys and negative times already fail in parsing. A missing option inside an existing component
  // is a valid original, hence the accepted last row.
  const std::vector<Case> cases = {
      {"upper-case id", edited(id, upper(id)), ""},
      {"one-key phase object", edited("\"phase\": \"applied\"", "\"phase\": {\"applied\": null}"), ""},
      {"an optional key left out", edited("\"tab_limit\": null,", ""), ""},
      {"phase in capitals", edited("\"applied\"", "\"Applied\""), "failed to parse"},
      {"extra key", edited("\"created_at_unix_ms\"", "\"comment\": 1, \"created_at_unix_ms\""), "failed to parse"},
      {"negative time", edited("\"created_at_unix_ms\": ", "\"created_at_unix_ms\": -"), "failed to parse"},
      {"short id", edited(id, id.substr(1)), inconsistent},
      {"wrong schema and profile", edited("lightweight_ide_state.v1", "v2"),
       fmt::format("Lightweight IDE state `{}` has unsupported schema `v2`", path)},
      {"other profile", edited(context.profile_config_id, std::string(64, 'b')),
       fmt::format("Lightweight IDE state `{}` belongs to a different profile identity; refusing an ambiguous restore "
                   "for `{}`",
                   path, context.profile_config_dir.native())},
      {"option_absent with a component", edited("\"component_existed\": false", "\"component_existed\": true"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(context.provenance_path, c.text);
    auto read = read_provenance(context);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().text();
    } else {
      EXPECT_TRUE(error_of(read).starts_with(c.error)) << error_of(read);
    }
  }
  // An array of the values in key order reads like the object.
  write_file(context.provenance_path, good);
  auto loaded = read_provenance(context).value()->state;
  // The nested original is an array too: its kind, its limit, two flags and its option text. The
  // ids, hashes and time come from the state just loaded, so only the form differs from a file
  // known to be accepted.
  write_file(
      context.provenance_path,
      fmt::format("[\"lightweight_ide_state.v1\", \"{}\", \"applied\", \"{}\", \"{}\", \"{}\", [\"option_absent\", "
                  "null, true, false, null], {}]",
                  loaded.profile_config_id, loaded.transaction_id, loaded.expected_transient_sha256,
                  loaded.expected_managed_sha256, loaded.created_at_unix_ms));
  EXPECT_TRUE(read_provenance(context)) << error_of(read_provenance(context));
}

TEST_F(LightweightIdeTabLimit, StoredOriginalsMustMatchAndStatesAreBounded) {
  // Filled by hand with ids and hashes of the proper length, 32 and 64 digits, so that only the
  // original can be at fault.
  LightweightIdeProvenance state;
  state.profile_config_id = context.profile_config_id;
  state.transaction_id = std::string(32, 'a');
  state.expected_transient_sha256 = std::string(64, 'b');
  state.expected_managed_sha256 = std::string(64, 'c');
  // The limit says 4 while the stored option says 3, so it would be unclear which value to
  // restore. Serialising must refuse such a state before it can reach the disk.
  state.original = {LightweightIdeSettingState::explicit_value, 4, true, true,
                    std::string(R"(<option name="EDITOR_TAB_LIMIT" value="3" />)")};
  EXPECT_TRUE(error_of(serialize_provenance_candidate(context, state))
                  .ends_with("is internally inconsistent; refusing an ambiguous restore"));
  state.original.tab_limit = 3;
  // The size with the option unpadded, from which the padding needed is worked out.
  const auto base = serialize_provenance_candidate(context, state).value().size();
  // Pad the stored option so the state file is exactly at its bound, then one byte over it.
  const auto padded = [&](std::size_t extra) {
    auto copy = state;
    copy.original.original_option_xml =
        R"(<option name="EDITOR_TAB_LIMIT" value="3" pad=")" + std::string(extra, 'p') + R"(" />)";
    return serialize_provenance_candidate(context, copy);
  };
  // What an empty pad attribute costs, measured because JSON also escapes its quotes: seven
  // characters and two backslashes make 9. Each further p adds one byte. If base were 1000, the
  // padding would be 524288 - 1000 - 9 = 523279 letters.
  const auto overhead = padded(0).value().size() - base;
  // The limit is inclusive and applies to the serialised text, not to the option alone; one more
  // letter must be refused.
  EXPECT_EQ(padded(kStateFileLimit - base - overhead).value().size(), kStateFileLimit);
  EXPECT_EQ(error_of(padded(kStateFileLimit - base - overhead + 1)),
            "Lightweight IDE restoration state candidate exceeds its 524288-byte safety limit");
}

}  // namespace
}  // namespace velmora::lightweight_ide
