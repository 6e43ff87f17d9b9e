/*
 * Checks the background preferences that are switched off on enable and restored on disable, using
 * real files in a project fixture. Enabling saves the original file contents in a state file, and
 * disabling uses them to undo the edits. Between the two, the state's phase decides how strictly
 * the files on disk are compared with what was written. The final tests cover the XML text helpers
 * and the merging of two status values without any files.
 */
#include "lightweight_ide_background/background.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide::background {
namespace {

namespace fs = std::filesystem;
using lightweight_ide::testing::error_of;
using velmora::testing::read_file;
using velmora::testing::write_file_creating_parents;
using St = ExtendedSettingsStatus::State;

constexpr std::string_view kPrefix = "Lightweight IDE background settings: ";
const std::string kCheckNeeded = "automatic IDE update checks (CHECK_NEEDED) are not confirmed disabled";

class LightweightIdeBackground : public lightweight_ide::testing::ProjectTest {
 protected:
  // Computed while the fixture is constructed, so the base class must have context ready by then
  // and not first in SetUp.
  FilePaths paths = file_paths(context);

  // An absent file gives nullopt and an empty file gives an empty string, so the two stay distinct
  // in comparisons.
  std::optional<std::string> content(const fs::path& path) const {
    if (!fs::exists(path)) return std::nullopt;
    return read_file(path);
  }
  // The order is memory, updates, studio, state; tests index into it, for example 1 for updates.
  std::vector<std::optional<std::string>> snapshot() const {
    return {content(paths.memory), content(paths.updates), content(paths.studio), content(state_path(context))};
  }
  void put(const fs::path& path, std::string_view text) const { write_file_creating_parents(path, text); }
};

TEST_F(LightweightIdeBackground, AbsentFilesAreCreatedManagedAndRemovedAgain) {
  auto dry = update(context, true, true);
  ASSERT_TRUE(dry) << error_of(dry);
  EXPECT_EQ(dry->state, St::active);
  EXPECT_TRUE(dry->changed);
  // Four empty entries mean that none of the files exists: the dry run reports the planned result
  // but writes nothing.
  EXPECT_EQ(snapshot(), (std::vector<std::optional<std::string>>(4)));

  auto enabled = update(context, true, false);
  ASSERT_TRUE(enabled) << error_of(enabled);
  EXPECT_EQ(enabled->state, St::active) << enabled->detail.value_or("");
  EXPECT_TRUE(enabled->changed);
  // The two spaces before value are what insert_attribute leaves when an element ended in a space
  // and a slash.
  EXPECT_EQ(*content(paths.updates),
            "<application>\n"
            "  <component name=\"UpdatesConfigurable\">\n"
            "    <option name=\"CHECK_NEEDED\"  value=\"false\"/>\n"
            "    <option name=\"PLUGINS_CHECK_NEEDED\"  value=\"false\"/>\n"
            "  </component>\n"
            "</application>\n");
  EXPECT_NE(content(paths.memory)->find("<entry key=\"Memory\"  value=\"false\"/>"), std::string::npos);
  // Unlike the other two, an absent Studio file is not created, and the state records it as null.
  EXPECT_FALSE(fs::exists(paths.studio));
  auto state = *content(state_path(context));
  EXPECT_NE(state.back(), '\n');
  // A null raw value records that the file did not exist, which is why disabling later deletes it
  // instead of restoring text.
  EXPECT_NE(state.find("\n  \"phase\": \"applied\",\n  \"memory\": {\n    \"raw\": null\n  },"), std::string::npos);
  EXPECT_NE(state.find("\"studio\": null"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(state_path(context).c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(has_ownership(context).value());

  auto again = update(context, true, false);
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_FALSE(again->changed);

  // Turning off as a dry run reports the change but must leave the state file, since the real
  // disable still needs it.
  auto dry_off = update(context, false, true).value();
  EXPECT_EQ(dry_off.state, St::not_enabled);
  EXPECT_TRUE(dry_off.changed);
  ASSERT_TRUE(fs::exists(state_path(context)));

  auto disabled = update(context, false, false);
  ASSERT_TRUE(disabled) << error_of(disabled);
  EXPECT_TRUE(disabled->changed);
  EXPECT_EQ(snapshot(), (std::vector<std::optional<std::string>>(4)));
  EXPECT_FALSE(has_ownership(context).value());
  // With no state file there is nothing owned, so disabling again is a successful no-op.
  auto without = update(context, false, false).value();
  EXPECT_FALSE(without.changed);
  EXPECT_EQ(without.state, St::not_enabled);
}

TEST_F(LightweightIdeBackground, UserFilesComeBackByteForByteAndAlreadyManagedFilesStayUntouched) {
  // CRLF line endings, odd spacing, a comment and no final newline would all be lost if the file
  // were rebuilt from a parsed tree. The Memory entry has no value, so enabling has to edit this
  // file.
  const std::string general =
      "<application>\r\n  <!-- mine -->\r\n  <component   name=\"StatusBar\">\r\n    <option name=\"widgets\">\r\n"
      "      <map>\r\n        <entry key=\"Memory\" />\r\n      </map>\r\n    </option>\r\n  </component>\r\n"
      "</application>";
  // Both options are already off, one as FALSE and one in single quotes. The boolean is read
  // without regard to case, so the file needs no edit.
  const std::string updates =
      "<application>\n  <component name=\"UpdatesConfigurable\">\n    <option name=\"CHECK_NEEDED\" value=\"FALSE\"/>\n"
      "    <option name='PLUGINS_CHECK_NEEDED' value='false' />\n  </component>\n</application>\n";
  put(paths.memory, general);
  put(paths.updates, updates);
  auto enabled = update(context, true, false);
  ASSERT_TRUE(enabled) << error_of(enabled);
  EXPECT_EQ(*content(paths.updates), updates);
  // The space before the self-closing slash stays before the new attribute.
  EXPECT_NE(content(paths.memory)->find("<entry key=\"Memory\"  value=\"false\"/>"), std::string::npos);
  // The state keeps the original text even for a file that was not edited; the backslashes are
  // JSON escapes.
  EXPECT_NE(content(state_path(context))->find("value=\\\"FALSE\\\""), std::string::npos);

  auto disabled = update(context, false, false);
  ASSERT_TRUE(disabled) << error_of(disabled);
  EXPECT_EQ(*content(paths.memory), general);
  EXPECT_EQ(*content(paths.updates), updates);
  EXPECT_FALSE(fs::exists(state_path(context)));
}

TEST_F(LightweightIdeBackground, StudioEditsBesideTheOwnedPreferencesSurviveTheRestore) {
  ASSERT_TRUE(update(context, true, false));
  auto managed = *content(paths.updates);
  auto edited = managed;
  // A replaced length of 0 makes this a pure insertion before the closing root tag.
  edited.replace(edited.find("</application>"), 0, "  <component name=\"Other\" flag=\"1\" />\n");
  put(paths.updates, edited);
  auto disabled = update(context, false, false);
  ASSERT_TRUE(disabled) << error_of(disabled);
  // The file did not exist before enabling, but it now holds a component that is not ours. Only
  // the managed component is taken out, and the file stays.
  EXPECT_EQ(*content(paths.updates), "<application>\n  <component name=\"Other\" flag=\"1\" />\n</application>\n");
  EXPECT_FALSE(fs::exists(state_path(context)));
}

TEST_F(LightweightIdeBackground, AChangedOwnedPreferenceIsReportedAndNeverOverwritten) {
  ASSERT_TRUE(update(context, true, false));
  auto text = *content(paths.updates);
  // Searching with the opening quote skips PLUGINS_CHECK_NEEDED, which ends in the same letters.
  // The 13 below is the length of value="false".
  auto at = text.find("value=\"false\"", text.find("\"CHECK_NEEDED\""));
  text.replace(at, 13, "value=\"true\"");
  put(paths.updates, text);
  auto before = snapshot();

  auto inspected = inspect(context);
  ASSERT_TRUE(inspected) << error_of(inspected);
  EXPECT_EQ(inspected->state, St::partially_active);
  EXPECT_EQ(inspected->detail, kCheckNeeded);
  // Neither direction may overwrite the changed value, and the snapshot afterwards shows that the
  // state file was kept as well.
  for (bool enable : {true, false}) {
    auto result = update(context, enable, false);
    EXPECT_EQ(error_of(result),
              fmt::format("{}{}; the owned preference changed and was preserved", kPrefix, kCheckNeeded));
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(LightweightIdeBackground, AnInterruptedDisableFinishesWithTolerantChecks) {
  // CHECK_NEEDED is on and the plugin option is missing, so restoring must both change a value
  // back and remove an added option.
  put(paths.updates,
      "<application>\n  <component name=\"UpdatesConfigurable\">\n"
      "    <option name=\"CHECK_NEEDED\" value=\"true\" />\n  </component>\n</application>\n");
  auto original = snapshot();
  ASSERT_TRUE(update(context, true, false));
  // A disable that stopped after restoring updates.xml: the state says transient_applied.
  auto loaded = load(context).value().value();
  auto state = loaded.state;
  state.phase = LightweightIdeTransactionPhase::transient_applied;
  // The bytes just loaded are passed along as the content that the new state replaces.
  ASSERT_TRUE(persist(context, state, loaded.bytes));
  put(paths.updates, *original[1]);
  // The unfinished phase comes first, then one part per unconfirmed preference. A missing plugin
  // option counts as not confirmed disabled.
  EXPECT_EQ(inspect(context).value().detail,
            "background preferences transaction is recoverably incomplete; " + kCheckNeeded +
                "; automatic plugin update checks (PLUGINS_CHECK_NEEDED) are not confirmed disabled");
  // In the applied phase a value changed back to true is refused, as in the test above. In
  // transient_applied it is accepted as already restored, so the remaining files can be finished.
  auto disabled = update(context, false, false);
  ASSERT_TRUE(disabled) << error_of(disabled);
  EXPECT_EQ(snapshot(), original);
}

TEST_F(LightweightIdeBackground, StudioSettingsJoinAStateMadeWithoutThem) {
  ASSERT_TRUE(update(context, true, false));
  ASSERT_FALSE(load(context).value()->state.studio);
  const std::string studio =
      "<application>\n  <component name=\"StudioSettings\" updateAutoCheck=\"true\" />\n</application>\n";
  // The Studio file appears only after enabling, so the saved state has no original for it.
  put(paths.studio, studio);
  EXPECT_EQ(inspect(context).value().detail,
            "automatic Zedorizid Studio update checks (updateAutoCheck) are not confirmed disabled");
  // Enabling again is not a no-op here: it saves the Studio file's current text as its original,
  // then edits the file and ends in the applied phase.
  auto enabled = update(context, true, false);
  ASSERT_TRUE(enabled) << error_of(enabled);
  EXPECT_TRUE(enabled->changed);
  EXPECT_EQ(enabled->state, St::active) << enabled->detail.value_or("");
  auto loaded = load(context).value().value();
  EXPECT_EQ(loaded.state.phase, LightweightIdeTransactionPhase::applied);
  EXPECT_EQ(loaded.state.studio, OriginalFile{studio});
  EXPECT_NE(content(paths.studio)->find("updateAutoCheck=\"false\""), std::string::npos);
  ASSERT_TRUE(update(context, false, false));
  EXPECT_EQ(*content(paths.studio), studio);
}

TEST_F(LightweightIdeBackground, RefusesWhatItCannotOwn) {
  struct Case {
    std::string name;
    std::string general;
    std::string error;
  };
  // Each input fails for a different reason: a duplicate component, an option at the wrong depth,
  // a value that is neither true nor false, and a wrong root element.
  const std::vector<Case> cases = {
      {"two status bars", "<application><component name=\"StatusBar\"/><component name=\"StatusBar\"/></application>",
       "ambiguous or nested component StatusBar"},
      {"nested widgets",
       "<application><component name=\"StatusBar\"><x><option name=\"widgets\"/></x></component></application>",
       "ambiguous or nested option widgets"},
      {"non-boolean",
       "<application><component name=\"StatusBar\"><option name=\"widgets\"><map><entry key=\"Memory\" value=\"yes\"/>"
       "</map></option></component></application>",
       "Memory status-bar indicator is not confirmed hidden has a non-boolean value"},
      {"other root", "<settings/>", "XML must have an <application> root"},
  };
  for (const auto& c : cases) {
    put(paths.memory, c.general);
    EXPECT_EQ(error_of(update(context, true, false)), std::string(kPrefix) + c.error) << c.name;
    // The refusal comes before anything is saved, so no state file may be left behind.
    EXPECT_FALSE(fs::exists(state_path(context))) << c.name;
  }
  // The last bad file would make the following enable fail too.
  fs::remove(paths.memory);

  ASSERT_TRUE(update(context, true, false));
  auto loaded = load(context).value().value();
  auto yes = loaded.state;
  // Saved originals are checked on load like live files, so a bad value inside the state makes it
  // unusable.
  yes.updates.raw =
      "<application><component name=\"UpdatesConfigurable\"><option name=\"CHECK_NEEDED\" value=\"yes\"/>"
      "</component></application>";
  auto yes_bytes = persist(context, yes, loaded.bytes).value();
  EXPECT_EQ(error_of(load(context)), std::string(kPrefix) + kCheckNeeded + " has a non-boolean value");
  // This copy starts from the good state, not from the one with the bad value, so the project id
  // is the only mismatch.
  auto foreign = loaded.state;
  foreign.project_root_id = std::string(64, 'a');
  auto foreign_bytes = persist(context, foreign, yes_bytes).value();
  EXPECT_EQ(error_of(load(context)),
            std::string(kPrefix) + "restoration provenance does not belong to this exact project and profile");
  // The extra key is spliced into the JSON text because the typed state has no place for it. The
  // project id is still the foreign one, so the error shows that the shape is checked before the
  // owner.
  auto extra = foreign_bytes;
  extra.replace(extra.find("\"studio\""), 0, "\"comment\": 1,\n  ");
  ASSERT_TRUE(confined_fs::compare_replace(context.project_root, state_path(context), foreign_bytes,
                                           std::string_view(extra), 2'097'152, true, "test"));
  EXPECT_EQ(error_of(load(context)), std::string(kPrefix) + "invalid restoration provenance");
}

TEST(LightweightIdeBackgroundText, DocumentBoundAndAttributeInsertion) {
  std::string exact = "<application>";
  // The tags take 13 and 14 bytes, so 262,117 spaces bring the text to exactly 262,144. That size
  // is still accepted, and one more byte is refused.
  exact += std::string(262'144 - exact.size() - 14, ' ') + "</application>";
  ASSERT_EQ(exact.size(), 262'144u);
  EXPECT_TRUE(document(exact));
  EXPECT_EQ(error_of(document(exact + " ")),
            "Lightweight IDE background settings: XML exceeds the bounded profile size limit");

  struct Case {
    std::string_view element;
    std::string_view expected;
  };
  // In a self-closing element the attribute goes right before the slash, after any space already
  // there. Otherwise it goes before the whitespace that precedes the closing bracket, so the
  // newline stays behind it. A bracket inside quotes does not end the tag.
  for (const auto& [element, expected] : std::initializer_list<Case>{
           {"<entry key=\"Memory\" />", "<entry key=\"Memory\"  value=\"false\"/>"},
           {"<entry key=\"a>b\"/>", "<entry key=\"a>b\" value=\"false\"/>"},
           {"<entry key='x'\n></entry>", "<entry key='x' value=\"false\"\n></entry>"},
       }) {
    // On failure the error text takes the place of the result, so a mismatch shows why the
    // insertion failed.
    auto inserted = insert_attribute(element, 0, element.size(), "value=\"false\"");
    EXPECT_EQ(inserted.value_or(error_of(inserted)), expected);
  }
  // The quote opened at the eleventh offset never closes, so the scan reaches the end at 13
  // without finding the end of the tag.
  EXPECT_EQ(error_of(insert_attribute("<entry key=\"x", 0, 13, "value=\"false\"")),
            "Lightweight IDE background settings: missing XML opening-tag boundary");
}

TEST(LightweightIdeBackgroundText, CombineJoinsDetailsAndNamesAMissingBackgroundLayer) {
  using S = ExtendedSettingsStatus;
  // A change in either layer marks the combined status as changed.
  EXPECT_EQ(combine(S{St::active, false, {}}, S{St::active, true, {}}).changed, true);
  auto both = combine(S{St::partially_active, false, "a"}, S{St::partially_active, false, "b"});
  EXPECT_EQ(both.state, St::partially_active);
  EXPECT_EQ(both.detail, "a; b");
  // One active layer beside a default status is only partly active, and since that status has no
  // detail, a fixed message names what is lacking.
  auto missing = combine(S{St::active, false, {}}, S{});
  EXPECT_EQ(missing.state, St::partially_active);
  EXPECT_EQ(missing.detail,
            "Memory status-bar visibility and automatic IDE/plugin/Studio update checks require additive Lightweight "
            "IDE reconciliation");
  // When both layers are off, nothing is lacking, so the message does not appear.
  auto off = combine(S{}, S{});
  EXPECT_EQ(off.state, St::not_enabled);
  EXPECT_FALSE(off.detail);
}

}  // namespace
}  // namespace velmora::lightweight_ide::background
