/*
 * Checks the ports of live servers as read from their Java arguments, and that the answer is
 * complete or refused. The main test starts several fake processes, compares one answer with the
 * expected servers, then runs one blocking process at a time, and finally asks again to see the
 * answer return. Since the query covers the whole machine, the test reruns itself in a private pid
 * namespace when it is not in one already.
 */
#include "process_scan/live_server_ports.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Observation = LiveZedorizidServerPortObservation;

const std::string kMain = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

TEST(UiPortOwnerEvidence, ExactSourceOnly) {
  // The first entry has the right address under another source name, so a match has to come from
  // the second.
  const std::vector<ProcessScanEvidence> evidence = {
      {"ui_port_ready", ProcessEvidenceStrength::medium, "127.0.0.1:8080"},
      {"ui_port_owner", ProcessEvidenceStrength::strong, "127.0.0.1:8080"}};
  EXPECT_TRUE(process_entry_has_exact_ui_port_owner(evidence, 8080));
  // 80 is the beginning of 8080, so the port has to be compared as a whole.
  EXPECT_FALSE(process_entry_has_exact_ui_port_owner(evidence, 80));
  EXPECT_FALSE(
      process_entry_has_exact_ui_port_owner({{"ui_port_owner", ProcessEvidenceStrength::strong, "[::1]:8080"}}, 8080));
  EXPECT_FALSE(process_entry_has_exact_ui_port_owner({}, 8080));
}

// The query answers for the whole machine, so it runs where only this test's processes exist.
TEST(LiveServerPortObservations, EveryServerOrNoAnswer) {
  // The outer run only starts the inner one and returns; in the inner run this condition is false
  // and the checks below take place.
  if (!testing::inside_private_pid_namespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private pid namespace";
    testing::rerun_in_private_pid_namespace();
    return;
  }
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("project");
  fs::create_directories(root / ".idea");
  // The port in this run configuration equals that of the first child, whose devroot option points
  // at this project, and so that server is reported as "Server".
  testing::write_file(
      root / ".idea/workspace.xml",
      R"(<project><component name="RunManager"><configuration name="Server" type="Application">)"
      R"(<option name="MAIN_CLASS_NAME" value=")" +
          kMain + R"("/><option name="VM_PARAMETERS" value="-Dgw.port=8080"/></configuration></component></project>)");
  const auto java = [&](std::vector<std::string> arguments) { return testing::java_argv(jdk, std::move(arguments)); };

  testing::ScopedChild configured(
      java({"-Dgw.port=8080", "-DSTOP.PORT=8079", "-Dgw.devroot.dir=" + root.string(), kMain}));
  // This server names no project and no stop port, so it gets the general name and an empty second
  // port.
  testing::ScopedChild unconfigured(java({"-Xmx1g", "-Dgw.port=9090", kMain, "app-arg"}));
  // The next three must neither appear in the answer nor block it: another main class, an
  // unreadable argument with no sign of a server, and a program that is not Java.
  testing::ScopedChild other_main(java({"-Dgw.port=7070", "-cp", "x.jar", "com.example.Main"}));
  testing::ScopedChild unreadable_plain(java({"-Xmx1g", "\xff", "com.example.Main"}));
  testing::ScopedChild not_java({testing::helper_path("fake_process").string(), "-Dgw.port=6060", kMain});

  const auto found = live_zedorizid_server_port_observations();
  ASSERT_TRUE(found) << found.error().text();
  const auto pid = [](const testing::ScopedChild& c) { return static_cast<std::uint32_t>(c.pid()); };
  EXPECT_EQ(*found, (std::vector<Observation>{{"Server", 8080, 8079, pid(configured)},
                                              {"Zedorizid Server", 9090, std::nullopt, pid(unconfigured)}}));

  // Each process below blocks the whole answer while it runs.
  const auto refused = [&](std::vector<std::string> arguments, std::string_view expected) {
    testing::ScopedChild child(java(std::move(arguments)));
    const auto answer = live_zedorizid_server_port_observations();
    ASSERT_FALSE(answer) << expected;
    EXPECT_EQ(answer.error().text(), fmt::format(fmt::runtime(expected), child.pid()));
  };
  // "-cp" has no value here, so it cannot be known whether a main class follows.
  refused({"-Dgw.port=7000", "-cp"},
          "Zedorizid server port safety scan could not prove candidate pid {}: Java launcher arguments remain "
          "ambiguous after bounded @argfile expansion");
  // No STOP.PORT is given, and the port just below 1 would be 0, which is not positive.
  refused({"-Dgw.port=1", kMain},
          "Zedorizid server port safety scan found invalid live pid {} port arguments: `gw.port` does not have a "
          "positive adjacent STOP.PORT");
  refused({"-Dgw.port=7000", "\xff", kMain},
          "Zedorizid server port safety scan could not read exact arguments for candidate pid {}");
  // The only sign of a server is the word in the argfile's path, and the invalid byte keeps the
  // arguments from being read exactly.
  refused({"@" + (jdk.base() / "zedorizid.args").string(), "\xff"},
          "Zedorizid server port safety scan could not read exact arguments for pathname-only @argfile candidate "
          "pid {}: the exact process instance is still live");

  // With the blocking children gone, the two servers from the start are found again.
  const auto again = live_zedorizid_server_port_observations();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->size(), 2u);
}

}  // namespace
}  // namespace velmora::process_scan
