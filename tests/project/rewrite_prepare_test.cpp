/*
 * Checks how an update of VM properties is prepared for a whole workspace file. The fixture writes
 * a project to disk, the test picks the server configuration from it, and the call returns the old
 * and new parameters together with the full new XML. Preparing does not write anything, so the
 * result can be inspected or dropped. The refusals cover contradictory requests, a selection that
 * no longer matches the file, and source paths that are outside the project or are links.
 */
#include <string>

#include "project/run_configuration_rewrite.hpp"
#include "setter_project_fixture.hpp"

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::SetterProject;
using velmora::testing::write_file;

namespace {

TEST(RewritePrepare, RewritesOnlyTheConfigurationElement) {
  SetterProject p(SetterProject::vm_option("-Dgw.port=8180 -DSTOP.PORT=8179 -Xmx1g"));
  // Old definitions of the requested properties are removed, other arguments keep their place, and
  // the new definitions are appended in the order requested. That is why `-Xmx1g` moves from last
  // to first.
  auto update =
      p.project.prepare_application_vm_properties_update(p.server(), {{"gw.port", "8280"}, {"STOP.PORT", "8279"}});
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_EQ(update->xml_path, p.workspace);
  EXPECT_EQ(update->previous_vm_parameters, "-Dgw.port=8180 -DSTOP.PORT=8179 -Xmx1g");
  EXPECT_EQ(update->vm_parameters, "-Xmx1g -Dgw.port=8280 -DSTOP.PORT=8279");
  EXPECT_EQ(update->updated_xml, SetterProject::workspace_text(SetterProject::vm_option(update->vm_parameters)));
  // The file must still hold the old text after a successful call.
  EXPECT_EQ(read_file(p.workspace),
            SetterProject::workspace_text(SetterProject::vm_option("-Dgw.port=8180 -DSTOP.PORT=8179 -Xmx1g")));

  // This configuration has no VM parameters option, and its line ends with a carriage return and
  // line feed.
  SetterProject bare("      <option name=\"MAIN_CLASS_NAME\" value=\"M\" />\r\n");
  auto added = bare.project.prepare_application_vm_properties_update(bare.server(), {{"gw.port", "8080"}});
  ASSERT_TRUE(added) << added.error().text();
  // Building the expectation from the bytes on disk makes the comparison cover everything outside
  // the insertion, including line endings.
  std::string expected = read_file(bare.workspace);
  const std::string start = "factoryName=\"Application\">";
  expected.insert(expected.find(start) + start.size(),
                  "\n        <option name=\"VM_PARAMETERS\" value=\"-Dgw.port=8080\" />");
  EXPECT_EQ(added->updated_xml, expected);
}

TEST(RewritePrepare, Refusals) {
  SetterProject p(SetterProject::vm_option("-Dgw.port=8180"));
  auto server = p.server();

  // Keys are trimmed before they are compared, so the leading space does not make the second
  // request a different property. The message shows the trimmed key.
  auto twice = p.project.prepare_application_vm_properties_update(server, {{"gw.port", "1"}, {" gw.port", "2"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "duplicate Application VM property update requested for `-Dgw.port`");

  // The recorded parameters no longer match the file, so the selection is not found even though
  // the name is unchanged. The empty update list shows that this lookup happens regardless of what
  // is requested.
  auto stale = server;
  stale.vm_parameters = "-Dgw.port=9";
  auto missing = p.project.prepare_application_vm_properties_update(stale, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "selected Application `Server` was not found in " + p.workspace.string());

  // The copy has the same content as the real workspace, so only its location can cause the
  // refusal. The message gives canonical paths.
  write_file(p.tmp / "outside.xml", read_file(p.workspace));
  auto outside = server;
  outside.source_path = p.tmp / "outside.xml";
  auto refused = p.project.prepare_application_vm_properties_update(outside, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to update Application VM_PARAMETERS outside project root `" +
                                        fs::canonical(p.root).string() + "`: `" +
                                        fs::canonical(p.tmp / "outside.xml").string() + "`");

  fs::create_symlink(p.workspace, p.root / ".idea" / "link.xml");
  auto linked = server;
  linked.source_path = p.root / ".idea" / "link.xml";
  auto link = p.project.prepare_application_vm_properties_update(linked, {});
  ASSERT_FALSE(link);
  // The link path is reported as it was passed in. A canonical path would name the target and hide
  // which entry was refused.
  EXPECT_EQ(link.error().text(), "refusing to update Application VM_PARAMETERS through non-plain file `" +
                                     linked.source_path.string() + "`");
}

}  // namespace
