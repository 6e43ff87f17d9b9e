// The app's server operations against the built engine and a fake server: grouping from a real
// scan and discovery, the safety proof bound to the exact process through the identity fence.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "engine_client/process_scanner_client.hpp"
#include "overview/overview_process_grouping.hpp"
#include "server_ops/credential_submission_lease.hpp"
#include "server_ops/server_identity_fence.hpp"
#include "server_ops/server_log_search.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::engineBinary;

class ServerOperations : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv readiness{"VELMORA_SERVER_READINESS_STATE_DIR", (dir.path() / "readiness").string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ProcessScannerClient client{std::make_shared<EngineCommandRunner>()};
  fs::path java = testing::makeFakeJdk(dir.path() / "jdk");
  std::uint16_t port = testing::freeLoopbackPort();
  fs::path root =
      testing::makeProject(dir.path() / "work/project", "-Dgw.port=" + std::to_string(port) + " -Dgw.pc.env=local");

  ProcessScanSnapshot scan() {
    auto snapshot = client.fetch(engineBinary(), "", "", 512);
    EXPECT_TRUE(snapshot) << describe(snapshot.error());
    return snapshot.value_or(ProcessScanSnapshot{});
  }
  std::vector<IdeDiscoveryEntry> discover() {
    const std::string cache = (dir.path() / "Library/Application Support/Velmora/ide-discovery-cache.json").string();
    auto exact = client.discoverExactIDEProject(engineBinary(), cache, root.string());
    EXPECT_TRUE(exact) << describe(exact.error());
    return exact ? exact->entries : std::vector<IdeDiscoveryEntry>{};
  }
};

// The exact identity of the group's display server (the only server here).
std::optional<ServerActionSafetyTargetIdentity> exactIdentity(const OverviewIDEGroup& group) {
  if (group.servers.size() != 1) return std::nullopt;
  const auto& server = group.servers[0];
  return ServerActionSafetyTargetIdentity::make(OverviewProcessGrouping::lifecycleKey(group.ide), server.pid,
                                                server.processInstanceID().value_or(""));
}

TEST_F(ServerOperations, TheFenceAllowsOnlyTheProvenServerProcess) {
  auto first = testing::startFakeServer(java, root, port);
  const auto entries = discover();
  ASSERT_EQ(entries.size(), 1u);
  const OverviewProcessGrouping grouping(scan(), entries);
  ASSERT_EQ(grouping.ideGroups.size(), 1u);
  const auto& group = grouping.ideGroups[0];
  EXPECT_EQ(group.ide.applicationName(), "Server");
  ASSERT_EQ(group.servers.size(), 1u);
  EXPECT_EQ(group.servers[0].pid, first->pid());
  const std::string key = OverviewProcessGrouping::lifecycleKey(group.ide);
  EXPECT_EQ(key, root.string() + '\0' + "Server");
  const auto a = exactIdentity(group);
  ASSERT_TRUE(a);

  ServerActionSafetyIdentityFence fence;
  ServerActionSafetyIdentityContinuity continuity(1);
  ASSERT_EQ(fence.observe(continuity.observe(a, a->pid, key), key),
            ServerActionSafetyIdentityObservation::requiresFreshProof);
  std::optional<ServerActionSafetyAvailability> stored;
  EXPECT_EQ(fence.availability(stored, a, key), ServerActionSafetyAvailability::checking());

  const auto report = client.checkServerActionSafety(engineBinary(), root.string(), "Server", "", a->pid,
                                                     a->processInstanceID, ServerActionSafetyAction::stopServer, 400);
  ASSERT_TRUE(report) << describe(report.error());
  stored = ServerActionSafetyAvailability::from(*report, a->pid, a->processInstanceID);
  ASSERT_EQ(stored, ServerActionSafetyAvailability::allowed()) << report->message;
  ASSERT_TRUE(fence.acceptProof(*a));
  EXPECT_EQ(fence.availability(stored, a, key), ServerActionSafetyAvailability::allowed());

  // A new process takes the port: the next scan needs a fresh proof, and the old one is refused.
  first->end();
  auto second = testing::startFakeServer(java, root, port);
  const OverviewProcessGrouping regrouped(scan(), entries);
  const auto b = exactIdentity(regrouped.ideGroups[0]);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pid, second->pid());
  EXPECT_EQ(fence.observe(continuity.observe(b, b->pid, key), key),
            ServerActionSafetyIdentityObservation::requiresFreshProof);
  EXPECT_EQ(fence.availability(stored, b, key), ServerActionSafetyAvailability::checking());
  const auto stale = client.checkServerActionSafety(engineBinary(), root.string(), "Server", "", a->pid,
                                                    a->processInstanceID, ServerActionSafetyAction::stopServer, 400);
  ASSERT_FALSE(stale);
  ASSERT_TRUE(std::holds_alternative<ProcessScannerClientInputError>(stale.error())) << describe(stale.error());
  EXPECT_EQ(std::get<ProcessScannerClientInputError>(stale.error()).message,
            "Server process changed during safety verification.");
}

TEST_F(ServerOperations, ReadinessRefreshWithTheDefaultLoginMakesTheServerReady) {
  const auto server = testing::startFakeServer(java, root, port, {}, dir.path() / "server.log");
  const std::string canary = "canary-password-7f3a";
  const auto refused = client.refreshServerReadiness(
      engineBinary(), root.string(), "Server", ZedorizidLoginProbeCredentials(std::nullopt, canary), "P", 5000, 30);
  ASSERT_TRUE(refused) << describe(refused.error());
  EXPECT_NE(refused->status, ServerReadinessRefreshStatus::ready);
  EXPECT_EQ(refused->encode().find(canary), std::string::npos);

  // The fake server answers the login once it has logged its ready line.
  const auto logged_ready = [&] {
    return testing::readFile(dir.path() / "server.log").find("ready *****") != std::string::npos;
  };
  for (int waited = 0; waited < 10'000 && !logged_ready(); waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(logged_ready());
  const auto ready = client.refreshServerReadiness(engineBinary(), root.string(), "Server",
                                                   ZedorizidLoginProbeCredentials(), "P", 120000, 125);
  ASSERT_TRUE(ready) << describe(ready.error());
  EXPECT_EQ(ready->status, ServerReadinessRefreshStatus::ready) << ready->message << " " << ready->details.value_or("");
  EXPECT_EQ(ready->pid, server->pid());
  EXPECT_EQ(ready->port, port);
  EXPECT_EQ(ready->projectRoot, root.string());
}

TEST_F(ServerOperations, ALeaseFromAFreshScanIsConsumedOnce) {
  const auto server = testing::startFakeServer(java, root, port, {}, dir.path() / "server.log");
  const auto snapshot = scan();
  const ProcessScanEntry* entry = nullptr;
  for (const auto& p : snapshot.processes) {
    if (p.pid == server->pid()) entry = &p;
  }
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->serverURL);
  const auto target =
      AuthenticatedServerTarget::make(root.string(), "Server", "local", entry->pid,
                                      entry->processInstanceID().value_or(""), 1, *Url::parse(*entry->serverURL));
  ASSERT_TRUE(target);
  const auto now = std::chrono::system_clock::now();
  const auto lease = AuthenticatedServerCredentialSubmissionPolicy::makeLease(snapshot, *target, now);
  ASSERT_TRUE(lease) << static_cast<int>(lease.error());
  EXPECT_TRUE((*lease)->consume(*target, now));
  EXPECT_EQ((*lease)->consume(*target, now).error(),
            AuthenticatedServerCredentialSubmissionError::leaseAlreadyConsumed);
}

// Seven points per byte: the contract does not need real glyphs.
struct ByteWidthMeasurer final : TextMeasurer {
  double width(std::string_view text) const override { return 7.0 * static_cast<double>(text.size()); }
};

TEST_F(ServerOperations, AServerLogStreamsIntoATranscriptThatSearchFinds) {
  const auto log = testing::reserveServerLog(root, "Server");
  ASSERT_FALSE(log.path.empty());
  const auto server =
      testing::startFakeServer(java, root, port,
                               {"-Dvelmora.launch.id=" + log.launchID,
                                "-Dvelmora.launch.output.file=" + log.path.string(), "-Dvelmora.launch.direct=true"},
                               log.path);
  const auto target = ServerLogViewerTarget::make(root.string(), "Server", "P");
  ASSERT_TRUE(target);

  // The selector picks the server from a real scan.
  const auto selection = ServerLogProcessSelector::select(*target, scan());
  const auto* matched = std::get_if<ServerLogProcessSelection::Matched>(&selection.value);
  ASSERT_NE(matched, nullptr);
  ASSERT_EQ(matched->entry.pid, server->pid());

  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  auto transcript = ServerLogTranscript::create(std::make_shared<ByteWidthMeasurer>());
  ASSERT_TRUE(transcript) << transcript.error().description();
  ServerLogStreamClient client(std::make_shared<EngineCommandRunner>());
  std::vector<ServerLogStreamEvent> events;
  std::stop_source stop;
  std::thread streaming([&] {
    const auto ended = client.stream(
        engineBinary(), *target, server->pid(), *matched->entry.processInstanceID(), ::getpid(),
        [&](std::vector<ServerLogStreamDecodeResult> batch) {
          std::vector<ServerLogLine> lines;
          for (auto& result : batch) {
            auto* event = std::get_if<ServerLogStreamEvent>(&result);
            ASSERT_NE(event, nullptr) << rawValue(std::get<ServerLogStreamDecodeFailure>(result));
            if (auto* line = std::get_if<ServerLogStreamEvent::Line>(&event->value)) {
              lines.push_back({line->sequence, line->line});
              if (line->line.find("ready") != std::string::npos) stop.request_stop();
            }
            events.push_back(*event);
          }
          EXPECT_TRUE((*transcript)->append(lines));
        },
        stop.get_token());
    // Stopped once the ready line came: the runner ends the engine.
    EXPECT_FALSE(ended);
  });
  streaming.join();
  ASSERT_FALSE(events.empty());
  const auto* opened = std::get_if<ServerLogStreamEvent::Opened>(&events.front().value);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->pid, server->pid());

  const auto snapshot = (*transcript)->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_GE(snapshot->lineCount, 3);
  const auto found = ServerLogSearchEngine::search(**transcript, *snapshot, {.query = "POLICYCENTER READY"});
  EXPECT_FALSE(found.error);
  EXPECT_EQ(found.matchCount(), 1u);
  const auto regex = ServerLogSearchEngine::search(
      **transcript, *snapshot, {.query = "^INFO Server\\.\\w+", .mode = ServerLogSearchMode::regularExpression});
  EXPECT_GE(regex.matchCount(), 2u);
}

}  // namespace
}  // namespace velmora::mac
