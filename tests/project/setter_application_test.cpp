/*
 * Checks that the setters change the VM_PARAMETERS of one Application and leave the rest of its
 * workspace file byte for byte alone. An editor inspects first and receives a revision derived
 * from the file text; a save with a revision that no longer fits is refused. The `writers` table
 * sends four setters through the same awkward XML, each on a fresh project, and compares whole
 * files so that a stray change shows up. When an edit would not read back as intended, the file
 * must stay as it was.
 */
#include <functional>
#include <optional>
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

  // Saving the text already in force succeeds and keeps the revision, so the same revision can be
  // used again for the next save.
  auto unchanged = p.project.set_application_vm_arguments("Server", inspected->revision, "-Dgw.port=8080 -Xmx1g");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->revision, inspected->revision);

  // Holds each character that needs escaping in the attribute. Line breaks and tabs must become
  // `&#13;&#10;` and `&#9;`, since an XML parser turns raw ones in an attribute value into spaces
  // and the text would not come back unchanged.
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

// The four writers of VM_PARAMETERS, each reporting its error text or nothing.
struct Writer {
  const char* name;
  std::function<std::optional<std::string>(SetterProject&)> write;
  std::string vm_after;  // what the Server's VM_PARAMETERS read afterwards, from "-Xmx4g -Dgw.port=8180"
};

// A template because the setters return different result types; a success becomes an empty
// optional.
template <class R>
std::optional<std::string> error_of(const R& result) {
  return result ? std::nullopt : std::optional<std::string>(result.error().text());
}

// Rows start from `-Xmx4g -Dgw.port=8180`. The port writer replaces 8180 in place, while the
// property and environment writers append a key that is not there yet. The first row replaces
// everything and contains both kinds of quote, which exercises the escaping in a single-quoted
// attribute.
const std::vector<Writer>& writers() {
  static const std::vector<Writer> all{
      {"vm arguments",
       [](SetterProject& p) {
         // The revision is taken from the file just before the save, so this writer is never
         // refused as stale and the tests reach the rewrite itself.
         return error_of(
             p.project.set_application_vm_arguments("Server", application_vm_arguments_revision(read_file(p.workspace)),
                                                    "-Xmx2g -Dgw.port=8180 -Da='x y' -Db=\"z\""));
       },
       "-Xmx2g -Dgw.port=8180 -Da='x y' -Db=\"z\""},
      {"one property",
       [](SetterProject& p) { return error_of(p.project.set_application_vm_property(p.server(), "a", "1")); },
       "-Xmx4g -Dgw.port=8180 -Da=1"},
      {"port",
       [](SetterProject& p) {
         return error_of(p.project.update_application_port("Server", std::nullopt, 8280, false));
       },
       "-Xmx4g -Dgw.port=8280"},
      {"environment",
       [](SetterProject& p) { return error_of(p.project.set_application_environment("Server", "local")); },
       "-Xmx4g -Dgw.port=8180 -Dgw.pc.env=local"},
  };
  return all;
}

// `value` escaped for a single-quoted attribute.
std::string single_quoted(std::string value) {
  std::string out;
  for (char c : value) {
    // `'` has to be escaped or it would end the attribute; `"` would be legal here, but the
    // expected file has it escaped too. `&` and `<` pass through unchanged, so this suits only
    // values without them. For example, `'x y'` becomes `&apos;x y&apos;`.
    if (c == '\'') {
      out += "&apos;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(SetterWriters, SingleQuotesAreKeptAndTheValueReadsBack) {
  using OptionText = std::string (*)(const std::string& vm);
  const OptionText forms[] = {
      [](const std::string& vm) { return "      <option name=\"VM_PARAMETERS\" value='" + vm + "' />\r\n"; },
      [](const std::string& vm) { return "      <option name='VM_PARAMETERS' value='" + vm + "' />\r\n"; },
  };
  for (const OptionText option : forms) {
    for (const Writer& writer : writers()) {
      // Two forms times four writers make eight runs. Each needs its own project because a
      // successful write changes the file.
      SetterProject p(option("-Xmx4g -Dgw.port=8180"));
      const auto error = writer.write(p);
      ASSERT_FALSE(error) << writer.name << ": " << *error;
      // Comparing the complete text shows that the single quotes around the value, the spacing and
      // the CRLF survive. The next check reads the value back through the parser.
      EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(option(single_quoted(writer.vm_after))))
          << writer.name;
      EXPECT_EQ(p.server().vm_parameters, writer.vm_after) << writer.name;
    }
  }
}

TEST(SetterWriters, ARewriteThatWouldNotReadBackIsNotWritten) {
  const std::string current = SetterProject::vm_option("-Xmx4g -Dgw.port=8180");
  // The textual edit meets a commented-out option first; a second option would keep the old
  // value in force.
  for (const std::string& options :
       {"      <!-- <option name=\"VM_PARAMETERS\" value=\"-Dgw.port=1\" /> -->\r\n" + current, current + current}) {
    for (const Writer& writer : writers()) {
      SetterProject p(options);
      const auto error = writer.write(p);
      ASSERT_TRUE(error) << writer.name;
      // All four writers must give this same text, so none of them may skip the read-back check.
      EXPECT_EQ(*error, "refusing to save IntelliJ Application XML whose VM_PARAMETERS would not read back as written")
          << writer.name;
      EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(options)) << writer.name;
    }
  }

  // A `>` inside an attribute value before the value misleads the textual edit into text that
  // no longer parses.
  const std::string misleading =
      "      <option name=\"VM_PARAMETERS\" note=\"a>b\" value=\"-Xmx4g -Dgw.port=8180\" />\r\n";
  // Only the start of the message is compared, as parser detail follows it. The file must again be
  // unchanged, so the new text has to be parsed before it is written.
  for (const Writer& writer : writers()) {
    SetterProject p(misleading);
    const auto error = writer.write(p);
    ASSERT_TRUE(error) << writer.name;
    EXPECT_TRUE(error->starts_with("refusing to save malformed IntelliJ Application XML: ")) << *error;
    EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(misleading)) << writer.name;
  }
}

TEST(SetterVmArguments, OnePropertyAndTheHeapLimit) {
  SetterProject p(SetterProject::vm_option("-Xms1g -Dgw.port=8080"));
  auto written = p.project.set_application_vm_property(p.server(), "gw.port", "9090");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(SetterProject::vm_option("-Xms1g -Dgw.port=9090")));

  // Taken after the property write above, which changed the file; the revision from before it
  // would be refused.
  auto revision = application_vm_arguments_revision(read_file(p.workspace));
  auto limited = p.project.set_application_memory_limit_bytes("Server", revision, 2147483648);
  ASSERT_TRUE(limited) << limited.error().text();
  // 2,147,483,648 / 1,048,576 = 2048. The result reports MiB, while the file receives the byte
  // form of the property.
  EXPECT_EQ(limited->server_max_heap_mib, 2048);
  EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(SetterProject::vm_option(
                                        "-Xms1g -Dgw.port=9090 -Dvelmora.server.maxHeapBytes=2147483648")));
  // The save above changed the file, so the revision that was valid for it cannot serve twice.
  auto stale = p.project.set_application_memory_limit_bytes("Server", revision, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Application XML changed after the memory editor was opened. Reopen the editor.");
}

// The second constructor argument decides the key, here gw.bc.env, while the default project uses
// gw.pc.env. The value is trimmed before it is stored, and the call returns the path of the file
// it wrote.
TEST(SetterEnvironment, SetsTheKeyOfTheProductAndComparesBeforeReplacing) {
  SetterProject billing(SetterProject::vm_option("-Xmx2g"), "BillingCenter");
  auto set = billing.project.set_application_environment("Server", " local ");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(*set, billing.workspace);
  EXPECT_EQ(read_file(billing.workspace),
            SetterProject::workspace_text(SetterProject::vm_option("-Xmx2g -Dgw.bc.env=local")));

  // gw.cc.env comes first but belongs to another product, so it keeps its value. The old value of
  // gw.pc.env is replaced together with its quotes, and the position of the argument stays the
  // same.
  SetterProject p(SetterProject::vm_option("-Dgw.cc.env=dev -Dgw.pc.env=&quot;test&quot; -Xmx1g"));
  ASSERT_TRUE(p.project.set_application_environment("Server", "local"));
  EXPECT_EQ(read_file(p.workspace),
            SetterProject::workspace_text(SetterProject::vm_option("-Dgw.cc.env=dev -Dgw.pc.env=local -Xmx1g")));

  // Blank input is empty after trimming and is refused with its own message.
  auto empty = p.project.set_application_environment("Server", "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Application environment cannot be empty");
}

}  // namespace
