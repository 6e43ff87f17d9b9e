/*
 * Checks how an Application's gw.port is resolved and moved, together with STOP.PORT, which has to
 * be one lower. Resolution can go through expressions, a default found in jetty.xml, or variables
 * of the run configuration. An update compares the current port with an optional expected one,
 * checks the pair, replaces the workspace XML, and then looks the Application up again to verify
 * the result. The tests compare the whole file afterwards, so a refused or failed update must
 * leave the old text in place.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "project/port_pair.hpp"
#include "project/run_configuration_rewrite_replace.hpp"
#include "setter_project_fixture.hpp"

namespace fs = std::filesystem;
using velmora::project::jetty_port_default;
using velmora::testing::read_file;
using velmora::testing::SetterProject;
using velmora::testing::write_file;

namespace {

// Puts jetty.xml where port resolution looks for it inside the project; the directories are
// created because the fixture stops at modules/configuration.
void write_jetty(const SetterProject& p, const std::string& text) {
  fs::path dir = p.root / "modules" / "configuration" / "deploy" / "WEB-INF";
  fs::create_directories(dir);
  write_file(dir / "jetty.xml", text);
}

TEST(SetterPort, MovesThePairAndKeepsAMissingStopPortMissing) {
  SetterProject pair(SetterProject::vm_option("-Dgw.port=8180 -DSTOP.PORT=8179"));
  // The second argument is the port the caller believes is current, and the third is the new one.
  // Both members of the pair move: 8180 and 8179 become 8280 and 8279.
  auto moved = pair.project.update_application_port("Server", 8180, 8280, false);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, pair.workspace);
  EXPECT_EQ(read_file(pair.workspace),
            SetterProject::workspace_text(SetterProject::vm_option("-Dgw.port=8280 -DSTOP.PORT=8279")));

  SetterProject alone(SetterProject::vm_option("-Xmx1g -Dgw.port=8180"));
  // Without an expected port any current value is accepted. Port 2 is the lowest allowed, as its
  // stop port would be 1, and no STOP.PORT is added where there was none.
  ASSERT_TRUE(alone.project.update_application_port("Server", std::nullopt, 2, false));
  EXPECT_EQ(read_file(alone.workspace), SetterProject::workspace_text(SetterProject::vm_option("-Xmx1g -Dgw.port=2")));
}

TEST(SetterPort, ResolvesExpressionsJettyDefaultsAndEnvironmentReferences) {
  // The name jettyPort gets its value from jetty.xml, which does not exist yet, so the expression
  // has no result and the update below is refused.
  SetterProject jetty(SetterProject::vm_option("-Dgw.port=${jettyPort + 10}"));
  auto server = jetty.server();
  EXPECT_EQ(velmora::project::resolve_zedorizid_port_property_for_run_configuration(jetty.project, server),
            std::nullopt);
  auto unresolved = jetty.project.update_application_port("Server", std::nullopt, 9000, false);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(), "selected Application `Server` does not resolve an existing concrete `gw.port`");
  // The first element is skipped because its default is not a number. The second has its
  // attributes in the other order, single quotes, padding and a plus sign, and still yields 8180,
  // so the expression gives 8190.
  write_jetty(jetty,
              "<Configure><SystemProperty name=\"gw.port\" default=\"x\"/>"
              "<SystemProperty default=' +8180 ' name='gw.port'/></Configure>");
  EXPECT_EQ(velmora::project::resolve_zedorizid_port_property_for_run_configuration(jetty.project, server), 8190);

  SetterProject env(SetterProject::vm_option("-Dgw.port=$PORT$") +
                    "      <option name=\"ENV_VARIABLES\" value=\"PORT=8180;\" />\r\n");
  EXPECT_EQ(velmora::project::resolve_zedorizid_port_property_for_run_configuration(env.project, env.server()), 8180);

  // The element name must match in full, a no-break space is accepted between name and attribute,
  // and 65535 is the highest port taken.
  EXPECT_EQ(jetty_port_default("<SystemPropertyX name=\"gw.port\" default=\"1\"/>"), std::nullopt);
  EXPECT_EQ(jetty_port_default("<SystemProperty\u00a0name=\"gw.port\" default=\"65535\"/>"), 65535);
  EXPECT_EQ(jetty_port_default("<SystemProperty name=\"gw.port\" default=\"65536\"/>"), std::nullopt);
}

TEST(SetterPort, RefusalsWriteNothing) {
  struct Case {
    std::string vm;
    std::optional<std::uint16_t> expected;
    std::uint16_t port;
    std::string error;
  };
  // The stop port must be present once, be a concrete number and equal the old gw.port minus one,
  // or else be absent. The expected-port row stands for a configuration that changed after the
  // caller read it. Port 1 is refused both as the existing and as the new port, because its stop
  // port would be 0.
  const Case cases[] = {
      {"-Dgw.port=8180 -DSTOP.PORT=8100", std::nullopt, 8280,
       "selected Application `Server` defines `STOP.PORT=8100`, but existing `gw.port=8180` requires `STOP.PORT=8179`"},
      {"-Dgw.port=8180 -DSTOP.PORT=8179 -DSTOP.PORT=8179", std::nullopt, 8280,
       "selected Application `Server` defines duplicate `STOP.PORT` values"},
      {"-Dgw.port=8180 -DSTOP.PORT=${x}", std::nullopt, 8280,
       "selected Application `Server` defines non-concrete `STOP.PORT`; it must equal the existing gw.port - 1 (8179)"},
      {"-Dgw.port=8180 -DSTOP.PORT", std::nullopt, 8280,
       "selected Application `Server` has malformed `STOP.PORT` VM arguments"},
      {"-Dgw.port=8200", 8180, 8280,
       "refusing to reassign Application `Server` port because its gw.port changed from the expected 8180 to 8200"},
      {"-Dgw.port=1", std::nullopt, 8280, "selected Application `Server` resolves invalid existing `gw.port=1`"},
      {"-Dgw.port=8180", std::nullopt, 1,
       "Application gw.port must be between 2 and 65535 because STOP.PORT is gw.port - 1"},
  };
  for (const auto& c : cases) {
    SetterProject p(SetterProject::vm_option(c.vm));
    auto result = p.project.update_application_port("Server", c.expected, c.port, false);
    ASSERT_FALSE(result) << c.vm;
    EXPECT_EQ(result.error().text(), c.error);
    // The comparison covers the whole file, so a partial edit before the refusal would show up
    // here.
    EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(SetterProject::vm_option(c.vm)));
  }
}

TEST(SetterPort, TheCurrentPortNeedsNoFreePairAndWritesNothing) {
  // A listener holds the current port; setting it again must not probe it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero from the initialiser, which lets the kernel choose a free one; getsockname
  // then tells which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  SetterProject p(SetterProject::vm_option("-Dgw.port=" + std::to_string(port)));
  // The inode is recorded because equal content alone could not tell an untouched file from one
  // rewritten with the same text.
  struct stat before {};
  ASSERT_EQ(::stat(p.workspace.c_str(), &before), 0);
  auto same = p.project.set_application_port("Server", port);
  ::close(listener);
  ASSERT_TRUE(same) << same.error().text();
  struct stat after {};
  ASSERT_EQ(::stat(p.workspace.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a replace would have renamed a new file in
}

}  // namespace

namespace {

TEST(SetterPort, AFailedVerificationRestoresThePreviousFile) {
  // While the new file is being put in place, a second Application "Server" appears in the
  // project's runConfigurations, so the Application can no longer be found again afterwards.
  const std::string options = SetterProject::vm_option("-Dgw.port=8180");
  SetterProject p(options);
  // The hook runs during the replacement, after the Application was found and before the result is
  // verified, which is the one moment where this conflict can be staged.
  velmora::project::set_application_xml_replace_hook([&](std::string_view) {
    fs::create_directories(p.root / ".idea" / "runConfigurations");
    write_file(p.root / ".idea" / "runConfigurations" / "Server.xml",
               "<component name=\"ProjectRunConfigurationManager\">\n"
               "  <configuration name=\"Server\" type=\"Application\" />\n</component>\n");
  });
  auto result = p.project.update_application_port("Server", std::nullopt, 8280, false);
  // The hook is cleared before the first assertion: a failing ASSERT returns at once, and the hook
  // refers to the local project, which would be gone when a later test triggers it.
  velmora::project::set_application_xml_replace_hook({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Application `Server` port verification failed; the previous IntelliJ XML was restored");
  // The error text alone does not prove the restore, so the file is compared with its starting
  // content.
  EXPECT_EQ(read_file(p.workspace), SetterProject::workspace_text(options));
}

}  // namespace
