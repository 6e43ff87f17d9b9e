// The display server of an overview card, its addresses, endpoint, status and figures, and the
// URL reader beneath them.

#include <gtest/gtest.h>

#include "overview/overview_process_grouping.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

using G = OverviewProcessGrouping;
using Kind = ProcessScanKind::Case;
using Status = ServerProcessStatus::Case;

// Builds a server entry for project "/p". Without a status the entry keeps what testing::server
// gave it, whereas port and address are assigned even when empty and so overwrite it.
ProcessScanEntry displayedServer(std::uint32_t pid, std::optional<Status> status = std::nullopt,
                        std::optional<std::uint16_t> port = std::nullopt,
                        std::optional<std::string> url = std::nullopt) {
  auto e = testing::server(pid, "/p");
  // The status is built from its wire name. Any value other than the three compared here turns
  // into "starting".
  if (status)
    e.serverStatus = ServerProcessStatus::fromWireName(status == Status::ready     ? "ready"
                                                       : status == Status::failed  ? "failed"
                                                       : status == Status::running ? "running"
                                                                                   : "starting");
  e.serverPort = port;
  e.serverURL = std::move(url);
  return e;
}

TEST(Url, ReadsTheGenericSyntax) {
  // The brackets around the IPv6 host are dropped, so it reads "::1", and the delimiters before
  // the query and fragment are not part of their values.
  const auto url = Url::parse("https://user:pw@[::1]:8443/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->user, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_FALSE(Url::parse("http://localhost:8080/")->user);
  // In order: empty text, no scheme, a space in the host, a port above 65535, a port that is not
  // all digits, a broken percent escape, a scheme starting with a digit, and raw non-ASCII bytes.
  for (const char* bad : {"", "/relative", "http://a b/", "http://h:99999/", "http://h:8x/", "http://h/%zz", "1x://h",
                          "http://h/\xc3\xa9"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(OverviewDisplayServer, ChoosesTheDisplayServer) {
  // The owner has neither status nor port, so its evidence alone must carry the choice.
  auto owner = displayedServer(2);
  owner.evidence.push_back(testing::evidence("ui_port_owner"));
  const auto readyWithPort = displayedServer(1, Status::ready, 8080);
  EXPECT_EQ(G::displayServer({readyWithPort, owner})->pid, 2u);  // the port owner beats a ready server
  // In this and the next check the better entry comes second, so list order cannot explain the
  // result: a ready status, then a known port, beats a bare server. On a full tie the first entry,
  // 7, is kept.
  EXPECT_EQ(G::displayServer({displayedServer(3), displayedServer(4, Status::ready)})->pid, 4u);
  EXPECT_EQ(G::displayServer({displayedServer(5), displayedServer(6, std::nullopt, 8080)})->pid, 6u);
  EXPECT_EQ(G::displayServer({displayedServer(7), displayedServer(8)})->pid, 7u);
  // A helper is not a server, so it gives no display server and no endpoint, yet its presence is
  // enough for the status to be running and not stopped.
  const auto helper = testing::process(9, Kind::serverHelper, "/p");
  EXPECT_FALSE(G::displayServer({helper}));
  EXPECT_FALSE(G::serverEndpoint(testing::ide("e", "/p", "Server", {"Server"}), {helper}));
  EXPECT_EQ(G::serverDisplayStatus(false, false, {helper}), ProjectRuntimeStatus::running);
}

TEST(OverviewDisplayServer, LocalAddressesAndEndpoints) {
  // Surrounding whitespace is trimmed and the host is matched without regard to case, but the
  // address keeps its original spelling.
  EXPECT_EQ(G::localServerURL(std::string(" http://LOCALHOST:8080/ \n"))->absoluteString, "http://LOCALHOST:8080/");
  EXPECT_TRUE(G::localServerURL(std::string("http://127.0.0.1:8080/pc/PolicyCenter.do")));
  // Besides other hosts and blank text, this refuses https, user info, queries, fragments and even
  // the IPv6 loopback address.
  for (const char* refused : {"https://localhost:8080/", "http://u@localhost:8080/", "http://localhost:8080/?a=1",
                              "http://localhost/#f", "http://[::1]:8080/", "http://example.com/", "  "}) {
    EXPECT_FALSE(G::localServerURL(std::string(refused))) << refused;
  }
  EXPECT_FALSE(G::localServerURL(std::nullopt));

  // Has no port of its own, so the "8181" expected below has to come from its address. Its address
  // may be displayed, but it is not returned as a ready one because the status is only running.
  const auto running = displayedServer(1, Status::running, std::nullopt, "http://localhost:8181/pc");
  const auto ready = displayedServer(2, Status::ready, 8080, "http://localhost:8080/pc");
  EXPECT_EQ(G::displayServerURL({running, ready}), "http://localhost:8080/pc");
  EXPECT_EQ(G::displayServerURL({running}), "http://localhost:8181/pc");
  EXPECT_FALSE(G::readyServerURL({running}));
  EXPECT_EQ(G::readyServerURL({running, ready})->absoluteString, "http://localhost:8080/pc");
  EXPECT_EQ(G::displayServerPort(running), "8181");

  EXPECT_EQ(G::serverEndpoint(running), (OverviewServerEndpoint{"8181", std::nullopt}));
  EXPECT_EQ(G::serverEndpoint(ready)->readyURL->absoluteString, "http://localhost:8080/pc");
  EXPECT_FALSE(G::serverEndpoint(displayedServer(3, Status::ready)));  // ready but neither port nor address

  IdeDiscoveryEntry::Fields fields = testing::ide("e", "/p", "Server", {"Server"}).fields();
  // With no process entries, the endpoint falls back on the configured ports, looked up by
  // application name: "Server" gives 8180. A blank name finds no port, and so no endpoint.
  fields.applicationServerPorts = {{"Server", 8180}};
  EXPECT_EQ(G::serverEndpoint(IdeDiscoveryEntry(fields), {}), (OverviewServerEndpoint{"8180", std::nullopt}));
  fields.applicationName = " ";
  EXPECT_FALSE(G::serverEndpoint(IdeDiscoveryEntry(fields), {}));
}

TEST(OverviewDisplayServer, StatusAndStoreFlags) {
  auto failed = displayedServer(1, Status::failed, 8080);
  // Port ownership makes the failed entry the display server, so its status is shown although
  // another server is ready.
  failed.evidence.push_back(testing::evidence("ui_port_owner"));
  const auto ready = displayedServer(2, Status::ready);
  EXPECT_EQ(G::serverDisplayStatus(false, false, {failed, ready}), ProjectRuntimeStatus::failed);
  // The first flag overrides the failed status of the entry, whereas the second, below, turns a
  // server without a status into a failed one.
  EXPECT_EQ(G::serverDisplayStatus(true, false, {failed}), ProjectRuntimeStatus::starting);
  EXPECT_EQ(G::serverDisplayStatus(false, false, {displayedServer(3), ready}), ProjectRuntimeStatus::ready);
  EXPECT_EQ(G::serverDisplayStatus(false, true, {displayedServer(3)}), ProjectRuntimeStatus::failed);
  EXPECT_EQ(G::serverDisplayStatus(false, false, {}), ProjectRuntimeStatus::stopped);
  EXPECT_EQ(G::projectRuntimeStatus(true, true, false, {}), ProjectRuntimeStatus::running);

  auto running = displayedServer(4, Status::running);
  // Only the running status asks for a probe here: a ready server and one without a status do not.
  EXPECT_TRUE(G::shouldProbeServerReadiness({running}));
  EXPECT_TRUE(G::requiresAccountReadiness({running}));
  EXPECT_FALSE(G::shouldProbeServerReadiness({displayedServer(5, Status::ready)}));
  EXPECT_FALSE(G::shouldProbeServerReadiness({displayedServer(6)}));
  // This evidence switches off both the probe and the account readiness, with the status still
  // running.
  running.evidence.push_back(testing::evidence("ide_launch_owner"));
  EXPECT_FALSE(G::shouldProbeServerReadiness({running}));
  EXPECT_FALSE(G::requiresAccountReadiness({running}));
  EXPECT_FALSE(G::requiresAccountReadiness({}));
}

TEST(OverviewDisplayServer, ResourceFiguresSource) {
  auto figured = displayedServer(1);
  figured.memoryBytes = 1;
  // A server with a figure of its own is the source, even if that figure is a single byte.
  EXPECT_EQ(G::resourceMetricsSource({figured}, {})->entry.pid, 1u);
  auto helper = testing::process(20, Kind::serverHelper, "/p");
  helper.memoryBytes = 5;
  EXPECT_FALSE(G::resourceMetricsSource({displayedServer(2)}, {helper}));  // a group with a server never borrows

  auto memoryOnly = testing::process(10, Kind::serverHelper, "/p");
  memoryOnly.memoryBytes = 9;
  auto cpu = testing::process(30, Kind::serverHelper, "/p");
  cpu.cpuTenthsPercent = 1;
  // A CPU figure outranks memory: 30 wins with 0.1 percent and no memory set, though it is last in
  // the list. Without it, the larger memory decides, 9 against 5.
  EXPECT_EQ(G::resourceMetricsSource({}, {memoryOnly, helper, cpu})->entry.pid, 30u);
  EXPECT_EQ(G::resourceMetricsSource({}, {helper, memoryOnly})->entry.pid, 10u);
  EXPECT_FALSE(G::resourceMetricsSource({}, {helper, memoryOnly})->phaseLabel);

  auto worker = testing::process(40, Kind::ideBuildHelper, "/p", {testing::evidence("gradle_worker")});
  worker.cpuTenthsPercent = 3;
  const auto build = G::resourceMetricsSource({}, {worker});
  EXPECT_EQ(build->phaseLabel, "Build");
  // The daemon evidence excludes the entry even though its worker evidence and CPU figure are
  // still there.
  worker.evidence.push_back(testing::evidence("gradle_daemon"));
  EXPECT_FALSE(G::resourceMetricsSource({}, {worker}));
}

}  // namespace
}  // namespace velmora::mac
