// The overview's keys and its grouping of scanned processes under discovered projects.

#include <gtest/gtest.h>

#include "overview/overview_process_grouping.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using G = OverviewProcessGrouping;
using testing::ide;
using testing::server;
using Kind = ProcessScanKind::Case;

// Keeps the order of the entries, so comparing its result checks the order of a group as well as
// its members.
std::vector<std::uint32_t> pids(const std::vector<ProcessScanEntry>& entries) {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries) out.push_back(e.pid);
  return out;
}

TEST(OverviewKeys, ProjectKeyAndLifecycleKey) {
  // Paths starting with "~" expand through HOME, so it is fixed here to make the expected keys the
  // same on each machine.
  testing::ScopedEnv home("HOME", "/Users/ada");
  const struct {
    std::string path, key;
  } cases[] = {
      {"", ""},          {" \n\t", ""},        {"/", "/"},
      {"/a/b/", "/a/b"}, {"/a//b///", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/..", "/"},      {"~", "/Users/ada"},  {"~/work/p/", "/Users/ada/work/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(G::normalizedProjectPath(c.path), c.key) << c.path;
  // A relative path is resolved against the working directory, so the expected key has to be built
  // at run time.
  EXPECT_EQ(G::normalizedProjectPath("rel/p"), std::filesystem::current_path().string() + "/rel/p");

  using namespace std::string_literals;
  // The key is path, NUL byte, application name. The `s` suffix keeps the bytes after the NUL; a
  // plain literal would end at "/Users/ada/p" and the comparison would lose the name.
  EXPECT_EQ(G::lifecycleKey("~/p/", "  Server \n"), "/Users/ada/p\0Server"s);
  // A blank path leaves the project part empty, so the key starts with the separator itself.
  EXPECT_EQ(G::lifecycleKey(" ", "Server"), "\0Server"s);
  // Both entries share "/p"; only the selected application tells their keys apart.
  EXPECT_NE(G::lifecycleKey(ide("a", "/p", "One", {"One", "Two"})), G::lifecycleKey(ide("b", "/p", "Two", {})));
}

TEST(OverviewKeys, ProductNamesAndApplicationSelection) {
  EXPECT_EQ(G::displayProductName("  "), "Zedorizid");
  EXPECT_EQ(G::normalizedProductName(""), "zedorizid");
  EXPECT_EQ(G::normalizedProductName(" PolicyCenter "), "policycenter");

  // The padded " Server " still resolves, because the name is trimmed before it is looked up among
  // the selectable ones.
  const auto entry = ide("e", "/p", " Server ", {"Server", "Other"});
  EXPECT_TRUE(G::hasResolvableApplicationTarget(entry));
  EXPECT_EQ(G::selectedApplicationNameForOverviewControls(entry, std::string("Other\n")), "Other");
  // The lookup respects case: "other" is not "Other", so the choice falls back to the entry's own
  // application.
  EXPECT_EQ(G::selectedApplicationNameForOverviewControls(entry, std::string("other")), "Server");
  EXPECT_FALSE(G::needsApplicationSelectionForOverviewControls(entry, std::nullopt));
  const auto blank = ide("e", "/p", " ", {"Server"});
  EXPECT_FALSE(G::hasResolvableApplicationTarget(blank));
  EXPECT_TRUE(G::needsApplicationSelectionForOverviewControls(blank, std::nullopt));
  // Case counts here too: "server" does not resolve against "Server".
  EXPECT_FALSE(G::hasResolvableApplicationTarget(ide("e", "/p", "server", {"Server"})));

  // Entries are changed by copying their fields and building a new entry, so `entry` itself stays
  // as it was.
  IdeDiscoveryEntry::Fields fields = entry.fields();
  fields.applicationServerPorts = {{"Server", 8180}};
  EXPECT_EQ(G::configuredServerPort(IdeDiscoveryEntry(fields)), "8180");
  fields.applicationName = "Other";
  // Only "Server" has a port, so selecting "Other" gives an empty optional and not the port of
  // another application.
  EXPECT_FALSE(G::configuredServerPort(IdeDiscoveryEntry(fields)));
  EXPECT_TRUE(G::showsServerStatusDot(true, false));
  EXPECT_FALSE(G::showsServerModeControls(true));
  EXPECT_FALSE(G::showsIDEProjectBuildControl(false));
}

TEST(OverviewGrouping, BucketsServersByProjectAndApplication) {
  const std::vector<ProcessScanEntry> processes{
      server(1, "/p/", "Server"),
      server(2, "/q/x/../", "Other"),
      server(3, std::nullopt),
      testing::process(4, Kind::ideBuildHelper, "/p"),
      testing::process(5, Kind::unknown, "/p/./"),
      server(6, "/q"),
      server(7, " ", "Server"),
  };
  // Servers without a usable project path (3 and 7) stay in the server list, in scan order; the
  // helper and the unknown process do not.
  const OverviewProcessIndex index(processes);
  EXPECT_EQ(pids(index.zedorizidServers), (std::vector<std::uint32_t>{1, 2, 3, 6, 7}));
  // "/q/x/../" folds to "/q", which puts pid 2 in the same bucket as pid 6.
  EXPECT_EQ(pids(index.serverBuckets.at("/q")), (std::vector<std::uint32_t>{2, 6}));
  // Related processes are the ones that are not servers, so pid 1 is missing although its path is
  // "/p" as well.
  EXPECT_EQ(pids(index.relatedProcesses("/p")), (std::vector<std::uint32_t>{4, 5}));

  // One selectable Application: a server without "application_name" joins; with two it does not.
  EXPECT_EQ(pids(index.servers(ide("q", "/q", "Other", {"Other"}))), (std::vector<std::uint32_t>{2, 6}));
  // With two candidates the unnamed pid 6 could belong to either, so it is left out.
  EXPECT_EQ(pids(index.servers(ide("q", "/q", "Other", {"Other", "Server"}))), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(index.servers(ide("q", "/q", "Nope", {"Other"})).empty());

  const std::vector<IdeDiscoveryEntry> ides{
      ide("p1", "/p", "Server", {"Server"}, "PolicyCenter"),
      ide("p2", "/p/", "Server", {"Server"}, "policycenter "),
      ide("q", "/q", "Blank", {"Other"}, ""),
  };
  // The first two entries name the same project and application, so they compete for pid 1.
  const G grouping(ides, processes);
  ASSERT_EQ(grouping.ideCount(), 3u);
  EXPECT_EQ(pids(grouping.ideGroups[0].servers), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(grouping.ideGroups[1].servers.empty());  // the earlier entry claimed it
  // Related processes are not claimed the way servers are: pids 4 and 5 show under both entries
  // for "/p".
  EXPECT_EQ(pids(grouping.ideGroups[1].relatedProcesses), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_TRUE(grouping.ideGroups[2].servers.empty());  // "Blank" is not selectable
  // What no entry claimed stays standalone, including 2 and 6, whose project is listed but whose
  // entry has no selectable application.
  EXPECT_EQ(pids(grouping.standaloneServers), (std::vector<std::uint32_t>{2, 3, 6, 7}));
  // One grouped server plus four standalone ones.
  EXPECT_EQ(grouping.serverCount(), 5u);

  // "PolicyCenter" and "policycenter " normalize to one id and share a section, titled with the
  // first entry's spelling; the empty product name gets the default section.
  const auto sections = grouping.productSections();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].id, "policycenter");
  EXPECT_EQ(sections[0].productName, "PolicyCenter");
  EXPECT_EQ(sections[0].ideGroups.size(), 2u);
  EXPECT_EQ(sections[1].productName, "Zedorizid");
  EXPECT_EQ(grouping.orderedIDEGroups().back().id(), "q");

  EXPECT_EQ(G(std::nullopt, ides).serverCount(), 0u);
  EXPECT_TRUE(G().productSections().empty());
  const OverviewProcessPresentation presentation(testing::snapshot(processes));
  EXPECT_EQ(presentation.index.zedorizidServers.size(), 5u);
}

}  // namespace
}  // namespace velmora::mac
