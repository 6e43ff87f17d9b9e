/*
 * Exercises the capture of IDE console output to a file, where the target is recorded twice in a
 * run configuration: as an output_file child and as a VM property. The first test builds
 * configurations in memory and checks how the two records are collected and when they agree. The
 * other tests run the prepare step against a project on disk; it returns the old and new XML with
 * a changed flag, and the caller does the writing. Refused targets come back as errors, with
 * different messages for different causes.
 */
#include <string>

#include "project/ide_console_capture.hpp"
#include "setter_project_fixture.hpp"

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::SetterProject;
using velmora::testing::write_file;

namespace {

constexpr std::string_view kKey = "velmora.ide.console.output.file";

TEST(SetterConsoleCapture, ReferencesAndConsistency) {
  velmora::project::IdeaRunConfiguration c;
  auto output = [](std::string path, std::string is_save) {
    velmora::project::IdeaRunConfigurationChild child;
    child.name = "output_file";
    child.attributes["path"] = std::move(path);
    child.attributes["is_save"] = std::move(is_save);
    return child;
  };
  // The empty path is dropped, the a named by both a child and the property appears once, and the
  // result is sorted rather than kept in document order, so b, a, a, c becomes a, b, c.
  c.children = {output("b", "true"), output("a", "true"), output("", "true")};
  c.vm_parameters = "-Dvelmora.ide.console.output.file=a -Dvelmora.ide.console.output.file=c";
  EXPECT_EQ(c.ide_console_capture_references(kKey), (std::vector<std::string>{"a", "b", "c"}));
  // The unmatched quote makes the property text contribute nothing, while the paths from the
  // children are still reported.
  c.vm_parameters = "-Dvelmora.ide.console.output.file=\"a";
  EXPECT_EQ(c.ide_console_capture_references(kKey), (std::vector<std::string>{"a", "b"}));

  // The save flag is compared without regard to case, so TRUE counts as saved. A path is
  // consistent when a saved child and the property name the same file.
  c.children = {output("/x", "TRUE")};
  c.vm_parameters = "-Dvelmora.ide.console.output.file=/x";
  EXPECT_EQ(c.consistent_ide_console_capture_path(kKey), "/x");
  // Text inside the output_file element is enough to lose the consistent path, even though its
  // attributes still match the property.
  c.children.front().text = "t";
  EXPECT_EQ(c.consistent_ide_console_capture_path(kKey), std::nullopt);
  c.children = {output("/x", "false")};
  EXPECT_EQ(c.consistent_ide_console_capture_path(kKey), std::nullopt);
  c.children = {output("/x", "true")};
  c.vm_parameters = "-Dvelmora.ide.console.output.file=/y";
  EXPECT_EQ(c.consistent_ide_console_capture_path(kKey), std::nullopt);
}

TEST(SetterConsoleCapture, PreparesOneSavedOutputFileAndTheProperty) {
  SetterProject p(SetterProject::vm_option("-Xmx1g") +
                  "      <output_file path=\"/old\" is_save=\"false\" />\r\n      <output_file path=\"/o2\" />\r\n");
  // The capture path is compared in its exact, resolved form, so the root is canonicalised first;
  // a temporary directory reached through a symlink would otherwise be refused.
  const fs::path root = fs::canonical(p.root);
  const fs::path capture = root / "console log.txt";
  write_file(capture, "");
  const std::string before = read_file(p.workspace);

  auto update = p.project.prepare_application_ide_console_capture_update(p.server(), kKey, capture);
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_TRUE(update->changed);
  EXPECT_EQ(update->expected_xml, before);
  EXPECT_EQ(update->capture_path, capture);
  // The file name contains a space, so the property value needs quotes, and inside an XML
  // attribute these are stored as entities.
  const std::string quoted = "&quot;" + capture.string() + "&quot;";
  // Both old output_file elements are cut out, but their indentation and line ends stay, which
  // leaves two lines holding six spaces each.
  std::string expected = SetterProject::workspace_text(
      "      <option name=\"VM_PARAMETERS\" value=\"-Xmx1g -Dvelmora.ide.console.output.file=" + quoted +
      "\" />\r\n      \r\n      \r\n");
  // The factoryName attribute occurs in the Server configuration alone, so this finds the end of
  // its start tag. The new child goes right there, after a bare line feed although the file uses
  // CRLF.
  const std::string start = "factoryName=\"Application\">";
  expected.insert(expected.find(start) + start.size(),
                  "\n        <output_file path=\"" + capture.string() + "\" is_save=\"true\" />");
  EXPECT_EQ(update->updated_xml, expected);
  EXPECT_EQ(read_file(p.workspace), before);  // nothing written

  // Once written, preparing again reports no change.
  write_file(p.workspace, update->updated_xml);
  auto again = p.project.prepare_application_ide_console_capture_update(p.server(), kKey, capture);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->updated_xml, update->updated_xml);
}

TEST(SetterConsoleCapture, RefusesTargetsThatAreNotOneExactFileInTheProject) {
  SetterProject p(SetterProject::vm_option("-Xmx1g"));
  const fs::path root = fs::canonical(p.root);
  write_file(root / "log", "");
  fs::create_directory(root / "dir");
  // The link leads to a regular file inside the project and is still refused, because its own path
  // differs from the resolved one.
  fs::create_symlink(root / "log", root / "link");
  fs::create_directory_symlink(root, p.tmp / "alias");
  write_file(p.tmp / "outside", "");
  const std::string outside = "refusing to arm IDE console capture outside the exact selected project: `";
  struct Case {
    fs::path capture;
    std::string error;
  };
  // The last two rows also fix the order of checks: the path with a dollar sign does not exist,
  // yet its text is what gets reported, and the invalid UTF-8 path lies outside the project, yet
  // the encoding error comes first.
  const Case cases[] = {
      {root / "dir", "IDE console capture target must be a regular non-symlink file"},
      {root / "link", outside + (root / "link").string() + "`"},
      {p.tmp / "alias" / "log", outside + (p.tmp / "alias" / "log").string() + "`"},
      {fs::canonical(p.tmp.path()) / "outside", outside + (fs::canonical(p.tmp.path()) / "outside").string() + "`"},
      {root / "a$b", "invalid IDE console capture path `" + (root / "a$b").string() + "`"},
      {fs::path("/tmp/\xff"), "IDE console capture path must be valid UTF-8 for IntelliJ XML"},
  };
  for (const auto& c : cases) {
    auto r = p.project.prepare_application_ide_console_capture_update(p.server(), kKey, c.capture);
    ASSERT_FALSE(r) << c.capture;
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto missing = p.project.prepare_application_ide_console_capture_update(p.server(), kKey, root / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().as<velmora::VelmoraError::Io>());
}

}  // namespace
