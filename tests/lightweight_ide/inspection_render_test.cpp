/*
 * Checks the texts rendered from an observed profile, byte for byte where layout matters. A test
 * parses a profile, renders it and compares the result with a text written out by hand or built
 * from the allowlist's templates; several results are parsed again, since a rendered text has to
 * serve as the next observation. Covered are the allowlisted form with and without the lock, the
 * transient form that adds a transaction marker, the final form with the marker taken out, and the
 * older forms that switch everything off.
 */
#include "lightweight_ide/inspection_render.hpp"

#include <gtest/gtest.h>

#include "lightweight_ide/inspection_allowlist.hpp"
#include "lightweight_ide/inspection_fixture.hpp"

namespace velmora::lightweight_ide {
namespace {

using testing::error_of;
using testing::kUserInspectionProfile;
using testing::profile_with_tools;

ObservedInspectionProfile observed_of(const std::string& text) {
  return inspect_inspection_profile_xml(text, "<test profile>").value();
}

// The templates of the allowlist except `skip`, each on its own lines at four spaces.
std::string appended_templates(std::initializer_list<std::string_view> skip) {
  std::string out;
  for (const auto& inspection : lightweight_inspection_allowlist()) {
    if (std::find(skip.begin(), skip.end(), inspection.id) != skip.end()) continue;
    std::string laid_out(inspection.inspection_template);
    // The search resumes past the line feed and the four blanks just inserted: with a line feed at
    // 10 the blanks take 11 to 14, and 15 is the next character to look at. The first line gets
    // its indent below.
    for (auto at = laid_out.find('\n'); at != std::string::npos; at = laid_out.find('\n', at + 5)) {
      laid_out.insert(at + 1, "    ");
    }
    out += "    " + laid_out + "\n";
  }
  return out;
}

TEST(LightweightIdeInspectionRender, EditsOnlyTheRecordedRangesAndAppendsTheMissingTemplates) {
  auto text = render_allowlisted_inspection_profile_with_lock(observed_of(kUserInspectionProfile), true).value();
  // FinalMethod and Finalize are approved and brought to the managed values: the first goes from
  // ERROR to WARNING in place, the second gains all three attributes. UnusedDeclaration is not
  // approved, so just its flags are turned off, while its three blanks, single quotes and level
  // stay. The other 11 of the 13 templates follow at the indent of the existing entries.
  const std::string expected =
      "<component name=\"InspectionProjectProfileManager\">\n"
      "  <profile version=\"1.0\" is_locked=\"true\">\n"
      "    <option name=\"myName\" value=\"Project Default\" />\n"
      "    <!-- the team's choices -->\n"
      "    <inspection_tool class=\"FinalMethod\" enabled=\"true\" level=\"WARNING\" enabled_by_default=\"true\" />\n"
      "    <inspection_tool class=\"UnusedDeclaration\"   enabled='false' level=\"WEAK WARNING\" "
      "enabled_by_default=\"false\">\n"
      "      <scope name=\"Tests\" level=\"WARNING\" enabled=\"false\" />\n"
      "    </inspection_tool>\n"
      "    <inspection_tool class=\"Finalize\" enabled=\"true\" level=\"WARNING\" enabled_by_default=\"true\" />\n" +
      appended_templates({"FinalMethod", "Finalize"}) + "  </profile>\n</component>\n";
  EXPECT_EQ(text, expected);
  // The managed form renders to itself; without the lock the attribute is left alone.
  EXPECT_EQ(render_allowlisted_inspection_profile_with_lock(observed_of(text), true).value(), text);
  auto unlocked = render_allowlisted_inspection_profile_with_lock(observed_of(kUserInspectionProfile), false).value();
  EXPECT_EQ(unlocked.find("is_locked"), std::string::npos);
  // The allowlist check looks at the tools and not at the lock: it holds here without the
  // attribute and in the next test with it.
  EXPECT_TRUE(inspection_profile_matches_pre_lock_allowlist(observed_of(unlocked)));

  // A profile without tools or attributes gets all 13 templates and the lock after its name.
  auto bare = render_allowlisted_inspection_profile_with_lock(
                  observed_of("<profile>\n  <option name=\"myName\" value=\"P\" />\n</profile>\n"), true)
                  .value();
  // With no attribute on the element, the lock goes directly behind its name. Templates are
  // indented by two here, in step with the existing child.
  std::string bare_expected = "<profile is_locked=\"true\">\n  <option name=\"myName\" value=\"P\" />\n";
  for (const auto& inspection : lightweight_inspection_allowlist()) {
    std::string laid_out(inspection.inspection_template);
    for (auto at = laid_out.find('\n'); at != std::string::npos; at = laid_out.find('\n', at + 3)) {
      laid_out.insert(at + 1, "  ");
    }
    bare_expected += "  " + laid_out + "\n";
  }
  EXPECT_EQ(bare, bare_expected + "</profile>\n");
  // An approved scope gains what it lacks.
  auto scoped = render_allowlisted_inspection_profile_with_lock(
                    observed_of(profile_with_tools("    <inspection_tool class=\"Eslint\"><scope name=\"s\" "
                                                   "/></inspection_tool>\n")),
                    false)
                    .value();
  // The scope gets a level and an enabled flag, while enabled_by_default is put on the tool alone.
  EXPECT_NE(scoped.find("<inspection_tool class=\"Eslint\" enabled=\"true\" level=\"WARNING\" "
                        "enabled_by_default=\"true\"><scope name=\"s\" level=\"WARNING\" enabled=\"true\" />"),
            std::string::npos);
}

// A profile closed on the line of its last child: the first template opens a line of its own
// before the closing tag, which every later one then keeps.
TEST(LightweightIdeInspectionRender, TemplatesAppendedToAProfileClosedOnItsLastLine) {
  // No child starts a line whose indent could be matched; the templates get two blanks, and the
  // closing tag moves to a line of its own at column 0.
  const std::string one_line = "<profile><option name=\"myName\" value=\"P\" /></profile>\n";
  auto text = render_allowlisted_inspection_profile_with_lock(observed_of(one_line), true).value();
  const auto templates = [](std::string_view skip) {
    std::string out;
    for (const auto& inspection : lightweight_inspection_allowlist()) {
      if (inspection.id == skip) continue;
      std::string laid_out(inspection.inspection_template);
      for (auto at = laid_out.find('\n'); at != std::string::npos; at = laid_out.find('\n', at + 3)) {
        laid_out.insert(at + 1, "  ");
      }
      out += "  " + laid_out + "\n";
    }
    return out;
  };
  EXPECT_EQ(text, "<profile is_locked=\"true\"><option name=\"myName\" value=\"P\" />\n" + templates("") +
                      "</profile>\n");
  // Eslint is already there (off): it is switched on in place, not appended.
  const std::string with_eslint =
      "<profile><option name=\"myName\" value=\"P\" /><inspection_tool class=\"Eslint\" enabled=\"false\" "
      "level=\"WARNING\" enabled_by_default=\"false\" /></profile>\n";
  auto eslint = render_allowlisted_inspection_profile_with_lock(observed_of(with_eslint), true).value();
  EXPECT_EQ(eslint, "<profile is_locked=\"true\"><option name=\"myName\" value=\"P\" /><inspection_tool "
                    "class=\"Eslint\" enabled=\"true\" level=\"WARNING\" enabled_by_default=\"true\" />\n" +
                        templates("Eslint") + "</profile>\n");
  // A second run finds the templates in place and must not open yet another line before the
  // closing tag.
  EXPECT_EQ(render_allowlisted_inspection_profile_with_lock(observed_of(text), true).value(), text);
  EXPECT_TRUE(inspection_profile_matches_pre_lock_allowlist(observed_of(text)));
}

TEST(LightweightIdeInspectionRender, TransientFormCarriesTheMarkerOnItsOwnLine) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto user = observed_of(kUserInspectionProfile);
  auto allowlisted = render_allowlisted_inspection_profile_with_lock(user, true).value();
  auto transient = render_allowlisted_transient_inspection_profile(user, id, true).value();
  const auto closing = allowlisted.rfind("</component>");
  EXPECT_EQ(transient, allowlisted.substr(0, closing) + "  <!-- velmora:lightweight-ide-inspections:" + id +
                           " -->\n</component>\n");
  auto transient_observed = observed_of(transient);
  EXPECT_EQ(transient_observed.transaction_id, id);
  // Taking out the marker must remove its indent and line feed as well. A leftover blank line
  // would make the text differ from the managed one, whose digest a state records.
  EXPECT_EQ(render_allowlisted_final_inspection_profile_from_transient(transient_observed, true).value(), allowlisted);

  // The three refusals show the preconditions: the transient form starts from a text without a
  // marker, an id has 32 digits and not 31, and the final form needs a marker to take out.
  EXPECT_EQ(error_of(render_allowlisted_transient_inspection_profile(transient_observed, id, true)),
            "Lightweight IDE inspection profile already contains a transaction marker");
  EXPECT_EQ(error_of(render_allowlisted_transient_inspection_profile(user, std::string(31, 'a'), true)),
            "Lightweight IDE inspection transaction id is invalid");
  EXPECT_EQ(error_of(render_allowlisted_final_inspection_profile_from_transient(observed_of(allowlisted), true)),
            "Lightweight IDE transient inspection transaction marker is absent");
}

TEST(LightweightIdeInspectionRender, LegacyFormsSwitchEveryInspectionOff) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The older forms approve nothing: FinalMethod stays off like the rest, no template is appended
  // and no lock is set.
  auto transient = render_legacy_transient_inspection_profile(observed_of(kUserInspectionProfile), id).value();
  auto transient_observed = observed_of(transient);
  EXPECT_TRUE(inspection_profile_matches_legacy_disabled(transient_observed));
  EXPECT_EQ(transient_observed.transaction_id, id);
  auto final_text = render_legacy_final_inspection_profile_from_transient(transient_observed).value();
  EXPECT_EQ(final_text.find("\"true\""), std::string::npos);
  EXPECT_EQ(final_text.find("'true'"), std::string::npos);
  EXPECT_EQ(final_text.find("velmora:"), std::string::npos);
  // Each change turns four letters into five, one byte more. A growth of exactly 3 thus also shows
  // that nothing else was added and that the marker went with its whole line.
  EXPECT_EQ(final_text.size(), kUserInspectionProfile.size() + 3);  // three "true" became "false"

  // A profile without tools has nothing to switch off and is refused here, whereas the allowlisted
  // form fills such a profile with templates.
  EXPECT_EQ(error_of(render_legacy_transient_inspection_profile(observed_of(profile_with_tools("")), id)),
            "Lightweight IDE could not validate a legacy disabled inspection profile");
}

}  // namespace
}  // namespace velmora::lightweight_ide
