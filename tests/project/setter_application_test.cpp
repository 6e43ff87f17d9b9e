#include <string>

#include "project/application_vm_arguments.hpp"
#include "setter_project_fixture.hpp"

using velmora::project::application_vm_arguments_revision;
using velmora::testing::read_file;
using velmora::testing::SetterProject;
using velmora::testing::write_file;

namespace {

TEST(SetterVmArguments, SavesAgainstTheRevisionAndRoundTripsEscapes) {
  SetterProject p(SetterProject::vm_option("-Dgw.port=8080 -Xmx1g"));
  auto inspected = p.project.inspect_application_vm_arguments("Server");
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_EQ(inspected->revision, application_vm_arguments_revision(read_file(p.workspace)));

  auto unchanged = p.project.set_application_vm_arguments("Server", inspected->revision, "-Dgw.port=8080 -Xmx1g");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->revision, inspected->revision);

  const std::string text = "-Xmx2g -Da=\"x & <y>\"\r\n\t-Dgw.port = 8080 ${jettyPort + 1}";
  auto saved = p.project.set_application_vm_arguments("Server", inspected->revision, text);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->vm_arguments, text);
  EXPECT_EQ(read_file(p.workspace),
            SetterProject::workspace_text(SetterProject::vm_option(
                "-Xmx2g -Da=&quot;x &amp; &lt;y&gt;&quot;&#13;&#10;&#9;-Dgw.port = 8080 ${jettyPort + 1}")));
  EXPECT_EQ(saved->revision, application_vm_arguments_revision(read_file(p.workspace)));

  // The old revision is stale now, even for the text the editor first saw.
  auto stale = p.project.set_application_vm_arguments("Server", inspected->revision, "-Dgw.port=8080 -Xmx1g");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            "refusing to save VM arguments for Application `Server` because its IntelliJ XML changed after the editor "
            "was opened");
}

TEST(SetterVmArguments, ASpliceThatNoLongerParsesIsNotWritten) {
  const std::string options = "      <option name=\"VM_PARAMETERS\" value='-Xmx1g' />\r\n";
  SetterProject p(options);
  auto revision = application_vm_arguments_revision(read_file(p.workspace));
  auto saved = p.project.set_application_vm_arguments("Server", revision, "-Xmx2g");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("refusing to save malformed IntelliJ Application XML: "))
      << saved.error().text();
  auto one = p.project.set_application_vm_property(p.server(), "a", "1");
  ASSERT_FALSE(one);
  EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(options));
}

TEST(SetterVmArguments, OnePropertyAndTheHeapLimit) {
  SetterProject p(SetterProject::vm_option("-Xms1g -Dgw.port=8080"));
  auto written = p.project.set_application_vm_property(p.server(), "gw.port", "9090");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(SetterProject::vm_option("-Xms1g -Dgw.port=9090")));

  auto revision = application_vm_arguments_revision(read_file(p.workspace));
  auto limited = p.project.set_application_memory_limit_bytes("Server", revision, 2147483648);
  ASSERT_TRUE(limited) << limited.error().text();
  EXPECT_EQ(limited->server_max_heap_mib, 2048);
  EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(SetterProject::vm_option(
                                        "-Xms1g -Dgw.port=9090 -Dvelmora.server.maxHeapBytes=2147483648")));
  auto stale = p.project.set_application_memory_limit_bytes("Server", revision, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Application XML changed after the memory editor was opened. Reopen the editor.");
}

TEST(SetterEnvironment, SetsTheKeyOfTheProductAndComparesBeforeReplacing) {
  SetterProject billing(SetterProject::vm_option("-Xmx2g"), "BillingCenter");
  auto set = billing.project.set_application_environment("Server", " local ");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(*set, billing.workspace);
  EXPECT_EQ(read_file(billing.workspace),
            SetterProject::workspace_text(SetterProject::vm_option("-Xmx2g -Dgw.bc.env=local")));

  SetterProject p(SetterProject::vm_option("-Dgw.cc.env=dev -Dgw.pc.env=&quot;test&quot; -Xmx1g"));
  ASSERT_TRUE(p.project.set_application_environment("Server", "local"));
  EXPECT_EQ(read_file(p.workspace),
            SetterProject::workspace_text(SetterProject::vm_option("-Dgw.cc.env=dev -Dgw.pc.env=local -Xmx1g")));

  auto empty = p.project.set_application_environment("Server", "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Application environment cannot be empty");
}

}  // namespace
