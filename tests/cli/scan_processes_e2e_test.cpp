// `scan-processes` end to end: the built engine observes this host and prints the snapshot
// with the test's own fake server and Studio among its entries.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "engine_run.hpp"
#include "platform/unique_fd.hpp"
#include "support/fake_java.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Starts a fake server and a fake Studio process, runs the engine's process scan over the real
// host, and checks how both are reported. Other processes may be in the snapshot, so entries are
// found by pid with entry_of and their evidence is turned into a map by evidence_of. The returned
// entry points into the snapshot, which must outlive it, and null means the pid was not listed.
// Both children have to stay alive until the last scan, which runs without a project filter.
const ordered_json* entry_of(const ordered_json& snapshot, pid_t pid) {
  for (const auto& entry : snapshot.at("processes")) {
    if (entry.at("pid") == pid) return &entry;
  }
  return nullptr;
}

// If a marker appears twice, the first source is kept, since emplace does not overwrite. Looking
// up a missing marker with at() throws and so fails the test.
std::map<std::string, std::string> evidence_of(const ordered_json& entry) {
  std::map<std::string, std::string> out;
  for (const auto& item : entry.at("evidence")) out.emplace(item.at("marker"), item.at("source"));
  return out;
}

TEST(ScanProcessesCommand, PrintsTheTestsOwnServerAndStudio) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("project");
  fs::create_directories(root / ".idea/settings");
  testing::write_file(root / ".idea/settings/idea.properties", "idea.config.path=x\n");
  // One port ties everything together: the run configuration, the server's arguments and the
  // address it listens on must agree for the scan to report it as the owner of the UI port.
  const std::uint16_t port = testing::free_loopback_port();
  testing::write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env=local", port));
  testing::ReportingChild server(testing::java_argv(jdk, {"-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local",
                                                          "-Dgw.devroot.dir=" + root.string(), testing::kServerMain}),
                                 {fmt::format("FAKE_LISTEN=127.0.0.1:{}", port)});
  // The properties file lies inside the project, and the scan is expected to give that project as
  // the Studio's hint.
  testing::ReportingChild studio(
      testing::java_argv(jdk, {"-Dapple.awt.application.name=Zedorizid Studio",
                               "-Didea.properties.file=" + (root / ".idea/settings/idea.properties").string(),
                               "com.intellij.idea.Main"}),
      {});

  const auto run = testing::run_engine({"scan-processes", "--project-root", root.string(), "--application-name",
                                        "Server", "--max-results", "512", "--pretty"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.ends_with("}\n"));
  // Checks the indented form that --pretty asks for: a newline and two spaces before the key.
  EXPECT_NE(run.out.find("\n  \"schema_version\": \"process_scan.v1\",\n"), std::string::npos);
  const auto snapshot = ordered_json::parse(run.out);
  // ordered_json keeps the keys as printed, so this pins their order as well as their names. Plain
  // nlohmann::json would sort them.
  std::vector<std::string> keys;
  for (const auto& item : snapshot.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "observed_at_unix_ms", "mode", "platform", "safety",
                                            "summary", "processes", "scan_warnings"}));
  // The command asks for 512 results, yet the list may hold at most 256, so a larger request is
  // capped and not refused.
  EXPECT_LE(snapshot.at("processes").size(), 256u);
  EXPECT_GE(snapshot.at("summary").at("total_seen").get<std::uint64_t>(), 3u);

  const ordered_json* s = entry_of(snapshot, server.pid());
  // Stops before the pointer is used; the full output is printed to show what was listed instead.
  ASSERT_NE(s, nullptr) << run.out;
  EXPECT_EQ(s->at("kind"), "zedorizid_server");
  EXPECT_EQ(s->at("confidence"), "high");
  EXPECT_EQ(s->at("display_name"), "Server");
  EXPECT_EQ(s->at("executable"), "java");
  EXPECT_EQ(s->at("command_redacted"), "<redacted>");
  EXPECT_EQ(s->at("project_hint"), root.string());
  EXPECT_EQ(s->at("server_status"), "running");
  EXPECT_EQ(s->at("server_port"), port);
  EXPECT_EQ(s->at("server_url"), fmt::format("http://127.0.0.1:{}/pc/PolicyCenter.do", port));
  const auto server_evidence = evidence_of(*s);
  EXPECT_EQ(server_evidence.at("ui_port_owner"), fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(server_evidence.at("application_name"), "Server");
  EXPECT_EQ(server_evidence.at("process_instance_id").size(), 64u);
  // The verified marker carries the same 64-character id as the instance marker, so both must
  // describe one process instance.
  EXPECT_EQ(server_evidence.at("server_action_identity_verified"), server_evidence.at("process_instance_id"));
  // The key itself must be absent, not just empty; only the redacted form of the command is
  // printed.
  EXPECT_EQ(s->find("command_line"), s->end());

  const ordered_json* i = entry_of(snapshot, studio.pid());
  ASSERT_NE(i, nullptr) << run.out;
  EXPECT_EQ(i->at("kind"), "zedorizid_studio");
  EXPECT_EQ(i->at("confidence"), "high");
  EXPECT_EQ(i->at("project_hint"), root.string());
  // Server fields are left out for a Studio entry and not written as null.
  EXPECT_FALSE(i->contains("server_status"));

  // Servers are listed before Studios.
  std::size_t server_at = 0, studio_at = 0;
  for (std::size_t k = 0; k < snapshot.at("processes").size(); ++k) {
    if (snapshot.at("processes")[k].at("pid") == server.pid()) server_at = k;
    if (snapshot.at("processes")[k].at("pid") == studio.pid()) studio_at = k;
  }
  // Both pids were found above, so neither index is merely its initial 0. Only the order of these
  // two is checked, as the host may add others around them.
  EXPECT_LT(server_at, studio_at);

  // Machine-wide, compact: the server is still found through the project its command line names.
  const auto wide = testing::run_engine({"scan-processes", "--max-results", "512"});
  ASSERT_EQ(wide.exit_status, 0) << wide.err;
  // Without --pretty the whole snapshot is one line, and its only newline is the one at the end.
  EXPECT_EQ(std::count(wide.out.begin(), wide.out.end(), '\n'), 1);
  const auto wide_snapshot = ordered_json::parse(wide.out);
  const ordered_json* found = entry_of(wide_snapshot, server.pid());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->at("kind"), "zedorizid_server");
}

}  // namespace
}  // namespace velmora::cli
