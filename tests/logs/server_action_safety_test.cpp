/*
 * Checks the gate that decides whether a stop or restart may go ahead. A request names a project,
 * an application, a pid and a process instance id, and it is allowed when these all match one live
 * server. Missing or malformed identities are refused first with their own reason; well-formed
 * ones are then compared with real fake-Java children started by the tests. The last test drives
 * the same check through the command line and looks at the exit status and the printed JSON.
 */
#include "logs/server_action_safety.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/engine_run.hpp"
#include "process_scan/instance_id.hpp"
#include "support/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChanged =
    "Stop/restart blocked because the server process changed before the action could be admitted.";

// Holds a fake JDK and a project whose run configuration and server command line use the same
// port. Both sides have to agree for the child to be taken as this project's server, so change the
// port in both places.
class ServerActionSafetyTest : public ::testing::Test {
 protected:
  testing::FakeJdk jdk;
  fs::path root = jdk.project("project");

  void SetUp() override { testing::write_server_run_configuration(root, "-Dgw.port=18480"); }
  // The devroot property ties the process to this project's root, and the main class comes last,
  // after the JVM options.
  std::vector<std::string> server_argv() const {
    return testing::java_argv(jdk, {"-Dgw.port=18480", "-Dgw.devroot.dir=" + root.string(), testing::kServerMain});
  }
  ServerActionSafetyRequest request(std::optional<std::uint32_t> pid, std::optional<std::string> id,
                                    ServerActionSafetyAction action = ServerActionSafetyAction::StopServer) const {
    ServerActionSafetyRequest r;
    r.project_root = root;
    r.application_name = "Server";
    r.expected_pid = pid;
    r.expected_process_instance_id = std::move(id);
    r.action = action;
    return r;
  }
};

// Goes through the compact text, so the checks see what a caller would receive. Key order is lost
// in this JSON type; tests that depend on order compare text instead.
nlohmann::json json_of(const ServerActionSafetyReport& report) {
  return nlohmann::json::parse(to_json_text(report, false));
}

TEST_F(ServerActionSafetyTest, MalformedOrMissingIdentityIsRefusedWithoutAScan) {
  const std::string required =
      "Stop/restart blocked because the exact live server PID and process identity are required.";
  const std::string invalid = "Stop/restart blocked because the exact server process identity is invalid.";
  const std::string id(64, 'a');
  // An absent pid or id gives the "required" message, even when the other value is fine. A value
  // that is present but unusable gives "invalid": pid 0, an empty id, or 64 good characters with a
  // blank before or after them. The blanks include the non-ASCII spaces U+00A0 and U+3000, so the
  // id is refused and not trimmed.
  const struct {
    std::optional<std::uint32_t> pid;
    std::optional<std::string> id;
    std::string message;
  } cases[] = {
      {41, std::nullopt, required},
      {std::nullopt, id, required},
      {std::nullopt, std::nullopt, required},
      {0, id, invalid},
      {41, "", invalid},
      {41, id + " ", invalid},
      {41, "\u00a0" + id, invalid},
      {41, id + "\u3000", invalid},
  };
  for (const auto& c : cases) {
    const auto report = evaluate_server_action_safety(request(c.pid, c.id));
    EXPECT_FALSE(report.allowed) << c.message;
    EXPECT_EQ(report.reason, ServerActionSafetyReason::ProcessIdentityUnavailable);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.verified_pid, std::nullopt);
    EXPECT_EQ(report.verified_process_instance_id, std::nullopt);
  }
  // All nine keys, in order, the unused ones null.
  const std::string text = to_json_text(evaluate_server_action_safety(request(41, std::nullopt)), false);
  EXPECT_EQ(text, fmt::format(R"({{"schema_version":"server_action_safety.v2","action":"stop-server",)"
                              R"("verified_pid":null,"verified_process_instance_id":null,"allowed":false,)"
                              R"("reason":"process_identity_unavailable","message":"{}","log_path":null,)"
                              R"("matched_marker":null}})",
                              required));
}

TEST_F(ServerActionSafetyTest, OnlyTheExactLiveServerIsAllowed) {
  testing::ScopedChild server(server_argv());
  const auto pid = static_cast<std::uint32_t>(server.pid());
  // Read from the running child, because the id describes this one process start and can't be
  // worked out from the pid alone.
  const auto id = process_scan::current_process_instance_id(server.pid());
  ASSERT_TRUE(id);

  const auto allowed = evaluate_server_action_safety(request(pid, *id, ServerActionSafetyAction::RestartServer));
  EXPECT_TRUE(allowed.allowed) << allowed.message;
  EXPECT_EQ(allowed.reason, ServerActionSafetyReason::ProcessIdentityVerified);
  EXPECT_EQ(allowed.message, "The exact live server process identity was verified.");
  EXPECT_EQ(allowed.verified_pid, pid);
  EXPECT_EQ(allowed.verified_process_instance_id, *id);
  const auto document = json_of(allowed);
  EXPECT_EQ(document["action"], "restart-server");
  EXPECT_EQ(document["reason"], "process_identity_verified");
  EXPECT_EQ(document["verified_pid"], pid);
  EXPECT_TRUE(document["log_path"].is_null());

  // A stale instance id on the right pid: the pid was taken by a new server start.
  const std::string stale = process_scan::opaque_process_instance_id(pid, "linux:old-boot:1");
  // A live process that is not this project's server, with its own true identity.
  testing::ScopedChild other(testing::java_argv(jdk, {"-Dgw.port=18480", "com.example.Other"}));
  const auto other_id = process_scan::current_process_instance_id(other.pid());
  ASSERT_TRUE(other_id);
  // Each row breaks one part of the match: the instance id, the process itself, or the application
  // name. The second row pairs a live pid with its true id, which shows that a consistent identity
  // is not enough when the process is not the requested server.
  const struct {
    std::uint32_t pid;
    std::string id;
    std::string application;
  } refused[] = {
      {pid, stale, "Server"},
      {static_cast<std::uint32_t>(other.pid()), *other_id, "Server"},
      {pid, *id, "Other"},
  };
  for (const auto& c : refused) {
    auto r = request(c.pid, c.id);
    r.application_name = c.application;
    const auto report = evaluate_server_action_safety(std::move(r));
    EXPECT_FALSE(report.allowed) << c.pid << " " << c.application;
    EXPECT_EQ(report.reason, ServerActionSafetyReason::ProcessIdentityChanged);
    EXPECT_EQ(report.message, kChanged);
    // A refusal must not hand back the pid, or a caller could take it as verified.
    EXPECT_EQ(report.verified_pid, std::nullopt);
  }
}

TEST_F(ServerActionSafetyTest, AServerThatIsGoneHasChanged) {
  std::uint32_t pid = 0;
  std::string id;
  {
    testing::ScopedChild server(server_argv());
    pid = static_cast<std::uint32_t>(server.pid());
    // Has to be read while the child lives. It ends with this block, so the request below carries
    // an identity that was once correct.
    id = process_scan::current_process_instance_id(server.pid()).value();
  }
  const auto report = evaluate_server_action_safety(request(pid, id));
  EXPECT_FALSE(report.allowed);
  EXPECT_EQ(report.reason, ServerActionSafetyReason::ProcessIdentityChanged);
}

TEST_F(ServerActionSafetyTest, CommandPrintsTheReportAndSucceedsEitherWay) {
  testing::ScopedChild server(server_argv());
  const auto id = process_scan::current_process_instance_id(server.pid()).value();
  // Leaves out the instance id, so the two runs below can add their own and otherwise stay the
  // same.
  const std::vector<std::string> base = {"check-server-action-safety",
                                         "--project-root",
                                         root.string(),
                                         "--application-name",
                                         "Server",
                                         "--action",
                                         "stop-server",
                                         "--expected-pid",
                                         std::to_string(server.pid()),
                                         "--tail-lines",
                                         "5"};
  auto args = base;
  args.insert(args.end(), {"--expected-process-instance-id", id, "--pretty"});
  const auto allowed = testing::run_engine(args);
  // A refusal exits with 0 as well, so callers must read "allowed" in the output and can't go by
  // the exit status.
  EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
  EXPECT_EQ(allowed.err, "");
  const auto document = nlohmann::ordered_json::parse(allowed.out);
  EXPECT_EQ(document["allowed"], true);
  EXPECT_EQ(document["verified_process_instance_id"], id);
  // The ordered JSON type keeps the keys as printed, so dumping the parsed text again must give
  // the same bytes: two-space indentation and one final newline. The plain type would sort the
  // keys and break the comparison.
  EXPECT_EQ(document.dump(2) + "\n", allowed.out);

  args = base;
  // This id has the accepted length but is not that of the running server, so the refusal is
  // "changed" and not "unavailable".
  args.insert(args.end(), {"--expected-process-instance-id", std::string(64, '0')});
  const auto refused = testing::run_engine(args);
  EXPECT_EQ(refused.exit_status, 0) << refused.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(refused.out)["reason"], "process_identity_changed");
  EXPECT_EQ(refused.out.find('\n'), refused.out.size() - 1);  // compact: one line
}

}  // namespace
}  // namespace velmora::logs
