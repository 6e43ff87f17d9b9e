/*
 * Exercises how the active inspection profile is found and read. Some tests put selector and
 * profile files into a scratch project and check either the resolved text or the exact reason for
 * leaving it unresolved; others pass XML strings straight to the parser and check the ids, flags
 * and byte offsets it records. The fixture starts with a default profile and no selector, so a
 * test writes just what differs from that. A refused read shows up either as an observation
 * without text or as an error result.
 */
#include "lightweight_ide/inspection_profile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lightweight_ide/inspection_fixture.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::InspectionProject;
using testing::profile_with_tools;

std::string selector(const std::string& options) {
  return "<project version=\"4\">\n  <component name=\"InspectionProjectProfileManager\">\n" + options +
         "  </component>\n</project>\n";
}

class LightweightIdeInspectionProfile : public InspectionProject {
 protected:
  // EXPECT rather than ASSERT, because a fatal GoogleTest assertion cannot be used in a function
  // that returns a value. After a failure the caller goes on with an empty observation instead of
  // dereferencing an error.
  ObservedInspectionProfile observe() {
    auto observed = read_observed_inspection_profile_for_context(context);
    EXPECT_TRUE(observed) << error_of(observed);
    return observed ? *observed : ObservedInspectionProfile{};
  }
  std::string reason() {
    auto observed = observe();
    EXPECT_FALSE(observed.text);
    return observed.unresolved_reason.value_or("(resolved)");
  }
};

TEST_F(LightweightIdeInspectionProfile, SelectorReadings) {
  auto absent = read_inspection_profile_selection(context).value();
  EXPECT_EQ(absent, (InspectionProfileSelection{"Project Default", std::nullopt, true}));

  const auto path = context.inspection_profiles_settings_path.native();
  struct Case {
    std::string options;
    std::string expected;  // the project-level name, or the error
  };
  // Each entry overwrites the selector of the one before: a good name, a boolean spelled yes, an
  // option beside the settings element instead of in it, a repeated settings element and an empty
  // name. The empty name is an error, not a request for the default.
  const std::vector<Case> cases = {
      {"    <settings>\n      <option name=\"PROJECT_PROFILE\" value=\"Team\" />\n    </settings>\n", "Team"},
      {"    <settings>\n      <option name=\"USE_PROJECT_PROFILE\" value=\"yes\" />\n    </settings>\n",
       fmt::format("inspection profile selector `{}` has a non-boolean `USE_PROJECT_PROFILE` value", path)},
      {"    <option name=\"PROJECT_PROFILE\" value=\"Team\" />\n",
       fmt::format("inspection profile selector `{}` places `PROJECT_PROFILE` outside <settings>", path)},
      {"    <settings />\n    <settings />\n",
       fmt::format("inspection profile selector `{}` contains multiple <settings> elements", path)},
      {"    <settings>\n      <option name=\"PROJECT_PROFILE\" value=\"\" />\n    </settings>\n",
       fmt::format("inspection profile name in `{}` is empty or exceeds its safety limits", path)},
  };
  for (const auto& c : cases) {
    put_selector(selector(c.options));
    auto selection = read_inspection_profile_selection(context);
    EXPECT_EQ(selection ? selection->name : error_of(selection), c.expected) << c.options;
  }

  // FALSE in capitals is accepted where yes was not. The selector gives no name, so the reason
  // quotes the default one.
  put_selector(
      selector("    <settings>\n      <option name=\"USE_PROJECT_PROFILE\" value=\"FALSE\" />\n    "
               "</settings>\n"));
  EXPECT_EQ(reason(),
            "Lightweight IDE cannot manage inspections because Studio uses the application-level inspection profile "
            "`Project Default`; select a project inspection profile to enable this optimization");
}

// The selected name is compared with the name a file declares, not with its file name: team.xml is
// found because it declares Team. The fixture's default profile lies in the same directory and is
// passed over.
TEST_F(LightweightIdeInspectionProfile, ResolvesTheOneProfileOfTheSelectedName) {
  put_selector(selector("    <settings>\n      <option name=\"PROJECT_PROFILE\" value=\"Team\" />\n    </settings>\n"));
  put_profile("team.xml", profile_with_tools("", "Team"));
  put_profile("NOT_A_PROFILE.XML", "not xml at all");  // upper-case suffix: no candidate
  auto observed = observe();
  ASSERT_TRUE(observed.text) << observed.unresolved_reason.value_or("");
  EXPECT_EQ(observed.relative_path, ".idea/inspectionProfiles/team.xml");
  EXPECT_EQ(observed.path, context.inspection_profiles_dir / "team.xml");
  EXPECT_EQ(observed.profile_name, "Team");
  EXPECT_TRUE(observed.selector_text);

  put_profile("copy.xml", profile_with_tools("", "Team"));
  EXPECT_EQ(reason(),
            "Lightweight IDE cannot verify inspections because multiple project inspection files declare the "
            "selected profile `Team`");
  fs::remove(context.inspection_profiles_dir / "copy.xml");
  put_profile(".xml", "<profile>");  // the four-byte name is a candidate too
  // A candidate that does not parse blocks the resolution even though team.xml still matches,
  // because the name it would declare is unknown. Comparing a prefix leaves the parser's own
  // wording open.
  EXPECT_TRUE(reason().starts_with(
      fmt::format("Lightweight IDE cannot safely resolve the active inspection profile because `{}` is invalid: ",
                  (context.inspection_profiles_dir / ".xml").native())));
  fs::remove(context.inspection_profiles_dir / ".xml");
  fs::remove(context.inspection_profiles_dir / "team.xml");
  // Project_Default.xml is still there, but a selected name that no file declares is not replaced
  // by the default.
  EXPECT_EQ(reason(),
            "Lightweight IDE cannot verify inspections because the selected project inspection profile `Team` was "
            "not found");
}

TEST_F(LightweightIdeInspectionProfile, UnsafeDirectoriesAndCandidatesLeaveItUnresolved) {
  const auto directory = context.inspection_profiles_dir;
  const std::string enumerate = "Lightweight IDE cannot safely enumerate project inspection profiles: ";
  // 128 entries are enumerated; the 129th is refused.
  for (int i = 0; i < 127; ++i) velmora::testing::write_file(directory / fmt::format("other{}.txt", i), "");
  // 127 text files plus the default profile make 128 entries, so files without the .xml suffix
  // count towards the limit too.
  EXPECT_TRUE(observe().text);
  velmora::testing::write_file(directory / "one-more.txt", "");
  EXPECT_EQ(reason(), enumerate + "the inspection-profile directory contains more than 128 entries");
  for (int i = 0; i < 127; ++i) fs::remove(directory / fmt::format("other{}.txt", i));
  fs::remove(directory / "one-more.txt");

  // The second link lies outside the profile directory and still matters, because it raises the
  // link count of the file itself to two.
  ASSERT_EQ(::link(profile_path.c_str(), (dir.path() / "second-link").c_str()), 0);
  EXPECT_EQ(reason(), enumerate + fmt::format("inspection profile candidate `{}` must be single-linked and owned by "
                                              "the current user",
                                              profile_path.native()));
  fs::remove(dir.path() / "second-link");

  fs::create_symlink(profile_path, directory / "link.xml");
  EXPECT_EQ(reason(), enumerate + fmt::format("inspection profile candidate `{}` must be a regular non-symlink file",
                                              (directory / "link.xml").native()));
  fs::remove(directory / "link.xml");

  // The limit is inclusive: 2 * 1024 * 1024 = 2097152 bytes still reach the parser, one byte more
  // does not. Blanks keep the content invalid, so the wording tells the two refusals apart.
  const auto big = directory / "big.xml";
  velmora::testing::write_file(big, std::string(2'097'152, ' '));
  EXPECT_EQ(reason().find("exceeds"), std::string::npos);  // read, then refused as invalid XML
  velmora::testing::write_file(big, std::string(2'097'153, ' '));
  EXPECT_EQ(reason(), enumerate + fmt::format("inspection profile candidate `{}` exceeds its 2097152-byte safety limit",
                                              big.native()));
  fs::remove(big);

  fs::rename(directory, dir.path() / "moved");
  EXPECT_EQ(reason(), fmt::format("Lightweight IDE cannot verify inspections because the project inspection-profile "
                                  "directory `{}` is missing",
                                  directory.native()));
  // A linked directory is refused already by the confined read of the selector below it.
  fs::create_directory_symlink(dir.path() / "moved", directory);
  // This comes back as an error and not as an unresolved observation, so observe() and reason()
  // would both fail here.
  auto linked = read_observed_inspection_profile_for_context(context);
  EXPECT_NE(error_of(linked).find("the path contains a symlink or a non-directory component"), std::string::npos);
}

TEST_F(LightweightIdeInspectionProfile, ObservesFlagsSeveritiesAndWhereToEditThem) {
  auto observed = observe();
  ASSERT_TRUE(observed.text);
  const auto& text = *observed.text;
  using Ids = std::vector<std::string>;
  // The file lists Finalize last, so the ids are sorted by byte value, where the capital M of
  // FinalMethod comes before the lower-case i of Finalize.
  EXPECT_EQ(observed.inspection_ids, (Ids{"FinalMethod", "Finalize", "UnusedDeclaration"}));
  EXPECT_EQ(observed.flagged_ids, (Ids{"UnusedDeclaration"}));
  EXPECT_EQ(observed.active_ids, (Ids{"UnusedDeclaration"}));
  // All three drift, for opposite reasons: FinalMethod and Finalize are approved but not switched
  // on, UnusedDeclaration is switched on but not approved.
  EXPECT_EQ(observed.drift_ids, (Ids{"FinalMethod", "Finalize", "UnusedDeclaration"}));
  EXPECT_EQ(observed.inspection_tool_count, 3u);
  EXPECT_FALSE(observed.locked);
  ASSERT_TRUE(observed.lock_insertion_offset);
  // The offset lies directly behind the last attribute of the profile element. That attribute is
  // 13 bytes long, so stepping back 13 gives it whole.
  EXPECT_EQ(text.substr(*observed.lock_insertion_offset - 13, 13), "version=\"1.0\"");
  // FinalMethod has two flags, UnusedDeclaration two and its scope one, Finalize none, which makes
  // five. In file order entry 2 is the enabled flag of UnusedDeclaration, and its range covers the
  // value without the quotes, so an edit keeps the quote style.
  ASSERT_EQ(observed.booleans.size(), 5u);
  EXPECT_EQ(text.substr(observed.booleans[2].value_range.start, observed.booleans[2].value_range.size()), "true");
  ASSERT_EQ(observed.attribute_insertions.size(), 1u);  // Finalize has only its class
  EXPECT_EQ(observed.attribute_insertions[0].text, " enabled=\"true\" level=\"WARNING\" enabled_by_default=\"true\"");
  EXPECT_EQ(text.substr(observed.attribute_insertions[0].offset - 16, 16), "class=\"Finalize\"");

  // Enabled but not by default, and no enabled scope: flagged, not active; an enabled scope makes it active.
  auto tool = [](const std::string& scope) {
    return profile_with_tools("    <inspection_tool class=\"X\" enabled=\"true\" enabled_by_default=\"false\">" +
                              scope + "</inspection_tool>\n");
  };
  auto off = inspect_inspection_profile_xml(tool(""), "<t>").value();
  EXPECT_EQ(off.flagged_ids, Ids{"X"});
  EXPECT_TRUE(off.active_ids.empty());
  auto on = inspect_inspection_profile_xml(tool("<scope name=\"s\" enabled=\"TRUE\" />"), "<t>").value();
  EXPECT_EQ(on.active_ids, Ids{"X"});
  // An unapproved tool without flags neither drifts nor is flagged; a lower-case warning drifts.
  auto plain = inspect_inspection_profile_xml(
                   profile_with_tools("    <inspection_tool class=\"X\" />\n    <inspection_tool class=\"Eslint\" "
                                      "enabled=\"true\" level=\"warning\" enabled_by_default=\"true\" />\n"),
                   "<t>")
                   .value();
  EXPECT_EQ(plain.drift_ids, Ids{"Eslint"});
  // X lacks the same attributes as Finalize did, but gets no insertion because it is not approved;
  // Eslint is approved and has all three.
  EXPECT_TRUE(plain.attribute_insertions.empty());
}

TEST_F(LightweightIdeInspectionProfile, LocksAndMarkers) {
  const std::string id(32, 'a');
  auto with = [](const std::string& profile_attributes, const std::string& inside, const std::string& after) {
    return "<component name=\"InspectionProjectProfileManager\">\n  <profile" + profile_attributes +
           ">\n    <option name=\"myName\" value=\"P\" />\n" + inside + "  </profile>\n" + after + "</component>\n";
  };
  auto upper = inspect_inspection_profile_xml(with(" is_locked=\"TRUE\"", "", ""), "<t>").value();
  EXPECT_TRUE(upper.locked);
  auto spaced = inspect_inspection_profile_xml(
                    with("", "", "  <!--\n   velmora:lightweight-ide-inspections:" + id + "  \n-->\n"), "<t>")
                    .value();
  EXPECT_EQ(spaced.transaction_id, id);
  ASSERT_TRUE(spaced.lock_insertion_offset);
  // The marker sits behind the profile, so up to the offset the text equals the same document
  // without it. With no attribute to follow, the insertion point is right after the element name.
  EXPECT_EQ(with("", "", "").substr(0, *spaced.lock_insertion_offset).ends_with("<profile"), true);

  struct Case {
    std::string text;
    std::string error;
  };
  // The first entry is about raw bytes: character reference 101 decodes to e, so the value reads
  // true, but the source spells it differently and the range to edit is unclear. For markers both
  // place and length count: inside the profile element, or with 31 digits instead of 32, they are
  // refused.
  const std::vector<Case> refused = {
      {with(" is_locked=\"tru&#101;\"", "", ""),
       "inspection profile `<t>` has an ambiguous `is_locked` attribute range"},
      {with(" is_locked=\"maybe\"", "", ""), "inspection profile `<t>` has a non-boolean `is_locked` attribute"},
      {with("", "    <!-- velmora:lightweight-ide-inspections:" + id + " -->\n", ""),
       "inspection profile `<t>` places its Lightweight IDE transaction marker outside the XML root"},
      {with("", "", "<!-- velmora:lightweight-ide-inspections:" + std::string(31, 'a') + " -->"),
       "inspection profile `<t>` contains an invalid Lightweight IDE transaction marker"},
      {with("", "<inspection_tool class=\"A\"><inspection_tool class=\"B\" /></inspection_tool>", ""),
       "inspection profile `<t>` contains a nested or misplaced <inspection_tool> element"},
      {with("", "<inspection_tool class=\"" + std::string(257, 'a') + "\" />", ""),
       "inspection profile `<t>` contains an empty, duplicate, or oversized inspection id"},
      {"<p:profile xmlns:p=\"urn:x\"><option name=\"myName\" value=\"P\" /></p:profile>",
       "inspection profile `<t>` uses a namespaced <profile> element that cannot be safely updated"},
      {"<profile><option name=\"myName\" value=\"P\" /><inspection_tool class=\"A\" enabled=\"on\" /></profile>",
       "inspection `A` in `<t>` has a non-boolean `enabled` flag"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(inspect_inspection_profile_xml(c.text, "<t>")), c.error) << c.text;
}

// The relative path is the form in which a state records its profile, so what is accepted is
// narrow: one .xml name directly in the profile directory.
TEST_F(LightweightIdeInspectionProfile, StatePathsMustNameAProfileFileOfTheDirectory) {
  EXPECT_EQ(inspection_profile_path_from_relative(context, ".idea/inspectionProfiles/a.xml").value(),
            context.inspection_profiles_dir / "a.xml");
  // Refused in turn: empty, absolute, a parent step, another suffix, the selector file that shares
  // the directory, a file outside it and one in a subdirectory.
  for (std::string_view bad :
       {"", "/abs.xml", ".idea/inspectionProfiles/../a.xml", ".idea/inspectionProfiles/a.txt",
        ".idea/inspectionProfiles/profiles_settings.xml", ".idea/a.xml", ".idea/inspectionProfiles/sub/a.xml"}) {
    EXPECT_FALSE(inspection_profile_path_from_relative(context, bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::lightweight_ide
