/*
 * Checks the lookups that tie running processes to a project's configured Application: its server,
 * the server's readiness binding, a process to be terminated, and the IDE. Selection is first
 * tried on hand-built entries; the remaining tests run beside a live server child. The fixture
 * writes the run configuration before it starts that child, and both carry the same port and
 * environment value so that they describe one server. The memory probe puts a batch in front:
 * callers share one observation while it is fresh, and a direct lookup replaces a result that
 * outlived it.
 */
#include "process_scan/scan_lookups.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/server_memory_batch.hpp"
#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Strength = ProcessEvidenceStrength;

// The value of a lookup that must succeed.
template <class T>
T ok_value(const Result<T>& result) {
  EXPECT_TRUE(result) << result.error().text();
  // On failure the default value lets the caller's comparison run on. It may equal the expected
  // one, as an empty optional can, so the check above is what makes the test fail.
  return result ? *result : T{};
}

ProcessScanEntry server_entry(std::uint32_t pid, std::string application, bool owner,
                              ProcessScanConfidence confidence = ProcessScanConfidence::high) {
  ProcessScanEntry entry;
  entry.pid = pid;
  entry.kind = ProcessScanKind::zedorizid_server;
  entry.confidence = confidence;
  entry.evidence.push_back({"application_name", Strength::medium, std::move(application)});
  if (owner) entry.evidence.push_back({"ui_port_owner", Strength::strong, "127.0.0.1:8080"});
  return entry;
}

TEST(SelectConfiguredServer, OneCandidateOrTheUniqueUiPortOwner) {
  // Two levels are unpacked: a failed result means an ambiguous choice, and an empty one inside a
  // success means that no candidate matched.
  const auto pid_of = [](const std::vector<ProcessScanEntry>& entries, std::string_view application) {
    auto selected = select_configured_server_process_from_entries(entries, application);
    EXPECT_TRUE(selected) << selected.error().text();
    return selected && *selected ? std::optional<std::uint32_t>((*selected)->pid) : std::nullopt;
  };
  // Shares the name and owns the UI port, so without the check on kind it would win over pid 1.
  const auto helper = [] {
    ProcessScanEntry e = server_entry(9, "Server", true);
    e.kind = ProcessScanKind::server_helper;
    return e;
  }();
  EXPECT_EQ(pid_of({server_entry(1, "Server", false), helper}, "Server"), 1u);
  EXPECT_EQ(pid_of({server_entry(1, " Server ", false)}, "  Server"), 1u);  // both sides trimmed
  EXPECT_EQ(pid_of({server_entry(1, "Other", false)}, "Server"), std::nullopt);
  EXPECT_EQ(pid_of({server_entry(1, "Other", false)}, " "), 1u);  // blank: any Application
  EXPECT_EQ(pid_of({server_entry(1, "Server", false, ProcessScanConfidence::medium)}, "Server"), std::nullopt);
  EXPECT_EQ(pid_of({server_entry(1, "Server", false), server_entry(2, "Server", true)}, "Server"), 2u);

  // With no owner or with two, the tie stays unbroken. The message counts the matching processes,
  // not the owners, so one text fits both rounds.
  for (const bool owners : {false, true}) {
    const auto ambiguous = select_configured_server_process_from_entries(
        {server_entry(1, "Server", owners), server_entry(2, "Server", owners)}, "Server");
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().text(),
              "ambiguous configured server process for exact Application `Server`: 2 matching processes and no "
              "unique UI port owner");
  }
}

// A project with one Application and its live, listening server.
class ScanLookups : public ::testing::Test {
 protected:
  // Declared first because `root` is built from it; destruction runs in reverse, so the server
  // child is released before `jdk`.
  testing::FakeJdk jdk;
  fs::path root = jdk.project("project");
  std::uint16_t port = testing::free_loopback_port();
  std::unique_ptr<testing::ReportingChild> server;

  void SetUp() override {
    fs::create_directories(root / ".idea/settings");
    testing::write_file(root / ".idea/settings/idea.properties", "idea.config.path=x\n");
    testing::write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env=local", port));
    server = std::make_unique<testing::ReportingChild>(
        testing::java_argv(jdk, {"-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local",
                                 "-Dgw.devroot.dir=" + root.string(), testing::kServerMain}),
        std::vector<std::string>{fmt::format("FAKE_LISTEN=127.0.0.1:{}", port)});
  }
  std::uint32_t server_pid() const { return static_cast<std::uint32_t>(server->pid()); }
};

TEST_F(ScanLookups, ConfiguredServerAndItsReadinessBinding) {
  EXPECT_EQ(ok_value(find_configured_server_process_id(root, "Server")), server_pid());
  EXPECT_EQ(ok_value(find_configured_server_process_id(root, "Other")), std::nullopt);
  const auto stat = platform::read_proc_stat(server->pid());
  ASSERT_TRUE(stat && *stat);
  const auto started_at = platform::start_time_unix_millis((*stat)->start_ticks);
  ASSERT_TRUE(started_at && *started_at > 0);
  const auto started = std::optional<std::uint64_t>(static_cast<std::uint64_t>(*started_at));
  EXPECT_EQ(ok_value(find_configured_server_process_id_started_after(root, "Server", *started)), server_pid());
  // A start is known to the clock tick: a bound within that tick does not make the server older.
  EXPECT_EQ(ok_value(find_configured_server_process_id_started_after(root, "Server", *started + 5)), server_pid());
  // At 100 clock ticks a second one tick is 10 ms, so the 5 ms bound above can fall within it,
  // while a minute is far past it. A server that is too old gives an empty answer, not an error.
  EXPECT_EQ(ok_value(find_configured_server_process_id_started_after(root, "Server", *started + 60'000)), std::nullopt);

  const auto binding = configured_server_readiness_binding(root, "  Server ", std::nullopt);
  ASSERT_TRUE(binding) << binding.error().text();
  ASSERT_TRUE(*binding);
  EXPECT_EQ((*binding)->application_name, "Server");
  EXPECT_EQ((*binding)->pid, server_pid());
  EXPECT_EQ((*binding)->port, port);
  EXPECT_EQ((*binding)->process_instance_id, current_process_instance_id(server->pid()));
  // A blank name gives no binding, unlike the selection over entries, where blank accepts any
  // Application.
  EXPECT_EQ(ok_value(configured_server_readiness_binding(root, " ", std::nullopt)), std::nullopt);
}

TEST_F(ScanLookups, TerminationTargetsAndStudiosBelongToTheProject) {
  const auto own = find_project_process_for_termination(root, "Server", server_pid());
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->kind, ProcessScanKind::zedorizid_server);
  // The pid is that of a live server and no Application is asked for, so only the project can rule
  // it out.
  EXPECT_EQ(ok_value(find_project_process_for_termination(jdk.project("other"), std::nullopt, server_pid())),
            std::nullopt);

  // The properties file under the project's root is what links this process to the project; the
  // arguments given here name the root nowhere else.
  testing::ReportingChild studio(
      testing::java_argv(jdk, {"-Dapple.awt.application.name=Zedorizid Studio",
                               "-Didea.properties.file=" + (root / ".idea/settings/idea.properties").string(),
                               "com.intellij.idea.Main"}),
      {});
  EXPECT_EQ(ok_value(find_high_confidence_project_studio_process_ids(root)),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(studio.pid())});
  EXPECT_EQ(ok_value(find_high_confidence_project_studio_process_ids(jdk.project("other"))),
            std::vector<std::uint32_t>{});
}

TEST_F(ScanLookups, MemoryProbeSharesOneFreshObservation) {
  std::atomic<int> observations = 0;
  auto probe = std::make_shared<server_memory_batch::Probe>([&] {
    ++observations;
    return collect_process_rows_with_stable_start_identities();
  });
  const std::optional<std::string> id = current_process_instance_id(server->pid());
  std::vector<std::thread> tasks;
  std::vector<Result<std::optional<ConfiguredServerRuntimeProcess>>> found(
      3, std::optional<ConfiguredServerRuntimeProcess>{});
  // Each thread writes its own slot and the vector does not grow meanwhile, so no lock is needed;
  // `i` is captured by value because the loop changes it.
  for (std::size_t i = 0; i < found.size(); ++i) {
    tasks.emplace_back([&, i] { found[i] = probe->find(root, "Server"); });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(observations.load(), 1);
  for (const auto& result : found) {
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->pid, server_pid());
    EXPECT_EQ((*result)->process_instance_id, id);
  }
  EXPECT_EQ(ok_value(probe->find(root, "Other")), std::nullopt);

  // A server without a confirmed identity in the batch is not answered from it.
  server_memory_batch::Probe unconfirmed([] {
    auto observed = collect_process_rows_with_stable_start_identities();
    // The rows stay complete and only the identities go, so an empty answer shows that the probe
    // withholds a match it cannot confirm.
    if (observed) observed->second.clear();
    return observed;
  });
  EXPECT_EQ(ok_value(unconfirmed.find(root, "Server")), std::nullopt);
}

TEST_F(ScanLookups, MemoryProbeReplacesAResultThatOutlivedItsBatch) {
  int observations = 0;
  // The batch's observation holds no process at all and took longer than a batch stays fresh:
  // only the direct lookup can find the server.
  constexpr auto freshness = std::chrono::milliseconds(300);
  server_memory_batch::Probe probe(
      [&]() -> Result<std::pair<ProcessObservation, std::map<std::uint32_t, std::string>>> {
        // The first observation sleeps 300 + 200 = 500 ms, past the 300 ms limit, so its batch is
        // stale by the time it could answer.
        if (++observations == 1) std::this_thread::sleep_for(freshness + std::chrono::milliseconds(200));
        return std::pair{ProcessObservation{}, std::map<std::uint32_t, std::string>{}};
      },
      freshness);
  const auto found = probe.find(root, "Server");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->pid, server_pid());
  // Still 1: the direct lookup that found the server did not go through the observation function
  // given to the probe.
  EXPECT_EQ(observations, 1);
  // The stale batch is rebuilt by the next caller, whose fresh (empty) batch answers.
  EXPECT_EQ(ok_value(probe.find(root, "Server")), std::nullopt);
  // The second observation does not sleep, so its batch is fresh and its emptiness is taken as the
  // answer although the server is running.
  EXPECT_EQ(observations, 2);
}

}  // namespace
}  // namespace velmora::process_scan
