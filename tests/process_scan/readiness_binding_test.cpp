/*
 * Checks the path from a scanned server entry to the answer whether its login readiness has been
 * verified. An entry is first reduced to a binding or to readiness evidence, and both are refused
 * unless instance, environment and port ownership are proven. A stamp is then recorded from the
 * binding under the epoch read beforehand, and it counts only while that epoch is current and the
 * entry still describes the same process. The last test derives the URL to probe from the
 * project's own configuration instead of from a running process. Stamps and epochs live in the
 * state directory that the calls of one test share.
 */
#include "process_scan/readiness_binding.hpp"

#include <fmt/format.h>

#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_fixture.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using readiness_test::ReadinessDirs;

const std::string kInstance(64, 'b');

ProcessScanEvidence item(std::string marker, std::string source) {
  return {std::move(marker), ProcessEvidenceStrength::strong, std::move(source)};
}

// A proven server entry as the scan reports it: configured, identified and owning its UI port.
ProcessScanEntry server_entry(const fs::path& project_root, std::uint16_t port = 8080) {
  // The port is written to server_port, server_url, the gw_port item and the ui_port_owner item. A
  // test that changes just one of them makes the entry contradict itself, which several cases
  // below rely on.
  ProcessScanEntry entry;
  entry.pid = 4321;
  entry.kind = ProcessScanKind::zedorizid_server;
  entry.confidence = ProcessScanConfidence::high;
  entry.display_name = "Server";
  entry.executable = "java";
  entry.project_hint = project_root.string();
  entry.server_status = ServerProcessStatus::running;
  entry.server_port = port;
  entry.server_url = fmt::format("http://127.0.0.1:{}/pc/PolicyCenter.do", port);
  entry.evidence = {item("project_root", "argv"),           item("gw_port", std::to_string(port)),
                    item("gw_env", "gw.pc.env=dev"),        item("application_name", "Server"),
                    item("process_instance_id", kInstance), item("ui_port_owner", fmt::format("127.0.0.1:{}", port))};
  return entry;
}

// Rewrites the source of every item with this marker and does nothing when there is none, so it
// cannot add evidence; tests append with push_back for that.
void set_evidence(ProcessScanEntry& entry, std::string_view marker, std::string source) {
  for (auto& existing : entry.evidence) {
    if (existing.marker == marker) existing.source = source;
  }
}

void drop_evidence(ProcessScanEntry& entry, std::string_view marker) {
  std::erase_if(entry.evidence, [&](const ProcessScanEvidence& e) { return e.marker == marker; });
}

TEST(ReadinessBindingFromEntry, BindsTheExactInstanceOrNothing) {
  const ProcessScanEntry proven = server_entry("/p");
  const auto binding = readiness_binding_from_entry(proven, "Server Local");
  ASSERT_TRUE(binding);
  // The application name is the one passed by the caller, "Server Local", not the "Server" held in
  // the evidence. The environment pair comes from splitting gw.pc.env=dev.
  EXPECT_EQ(*binding, (ConfiguredServerReadinessBinding{.server_url = "http://127.0.0.1:8080/pc/PolicyCenter.do",
                                                        .application_name = "Server Local",
                                                        .process_instance_id = kInstance,
                                                        .environment_property = "gw.pc.env",
                                                        .environment_value = "dev",
                                                        .pid = 4321,
                                                        .port = 8080}));

  // Values are kept as written; only the first gw_env counts.
  ProcessScanEntry spaced = proven;
  // The split is at the first equals sign, so the value keeps the second one, and the blanks on
  // both sides survive.
  set_evidence(spaced, "gw_env", " gw.pc.env = a=b ");
  spaced.evidence.push_back(item("gw_env", "gw.cc.env=other"));
  ASSERT_TRUE(readiness_binding_from_entry(spaced, "Server"));
  EXPECT_EQ(readiness_binding_from_entry(spaced, "Server")->environment_property, " gw.pc.env ");
  EXPECT_EQ(readiness_binding_from_entry(spaced, "Server")->environment_value, " a=b ");

  const std::function<void(ProcessScanEntry&)> spoilers[] = {
      [](ProcessScanEntry& e) { e.server_port.reset(); },
      [](ProcessScanEntry& e) { set_evidence(e, "process_instance_id", ""); },
      [](ProcessScanEntry& e) { drop_evidence(e, "process_instance_id"); },
      [](ProcessScanEntry& e) { set_evidence(e, "gw_env", "gw.pc.env"); },
      [](ProcessScanEntry& e) { set_evidence(e, "gw_env", "gw.pc.env="); },
      [](ProcessScanEntry& e) { set_evidence(e, "gw_env", "=dev"); },
      [](ProcessScanEntry& e) { drop_evidence(e, "gw_env"); },
      [](ProcessScanEntry& e) { drop_evidence(e, "ui_port_owner"); },
      [](ProcessScanEntry& e) { set_evidence(e, "ui_port_owner", "127.0.0.1:8180"); },
      [](ProcessScanEntry& e) { set_evidence(e, "ui_port_owner", "[::1]:8080"); },
      [](ProcessScanEntry& e) { e.confidence = ProcessScanConfidence::medium; },
      [](ProcessScanEntry& e) { e.kind = ProcessScanKind::server_helper; },
  };
  for (std::size_t i = 0; i < std::size(spoilers); ++i) {
    // A fresh copy for each case, so that no earlier damage can cause the refusal.
    ProcessScanEntry entry = proven;
    spoilers[i](entry);
    EXPECT_FALSE(readiness_binding_from_entry(entry, "Server")) << "case " << i;
    EXPECT_FALSE(server_entry_readiness_evidence(entry)) << "case " << i;
  }
  ProcessScanEntry without_url = proven;
  // Only the binding carries the URL, so this case stands apart from the shared list above.
  without_url.server_url.reset();
  EXPECT_FALSE(readiness_binding_from_entry(without_url, "Server"));
}

TEST(ServerEntryReadinessEvidence, TrimsHintAndNameKeepsTheRest) {
  ProcessScanEntry entry = server_entry("/p");
  entry.project_hint = "  /p ";
  set_evidence(entry, "application_name", " Server ");
  // Hint and name lose their outer blanks, so entries that differ only in those give the same
  // evidence.
  EXPECT_EQ(server_entry_readiness_evidence(entry),
            (ServerEntryReadinessEvidence{"/p", "Server", kInstance, "gw.pc.env", "dev", 8080}));

  // A value made only of blanks counts as missing here, also on either side of the equals sign in
  // gw_env.
  const std::function<void(ProcessScanEntry&)> spoilers[] = {
      [](ProcessScanEntry& e) { e.project_hint.reset(); },
      [](ProcessScanEntry& e) { e.project_hint = "  "; },
      [](ProcessScanEntry& e) { set_evidence(e, "application_name", " "); },
      [](ProcessScanEntry& e) { drop_evidence(e, "application_name"); },
      [](ProcessScanEntry& e) { set_evidence(e, "process_instance_id", "  "); },
      [](ProcessScanEntry& e) { set_evidence(e, "gw_env", " =dev"); },
      [](ProcessScanEntry& e) { set_evidence(e, "gw_env", "gw.pc.env= "); },
  };
  for (std::size_t i = 0; i < std::size(spoilers); ++i) {
    ProcessScanEntry spoiled = entry;
    spoilers[i](spoiled);
    EXPECT_FALSE(server_entry_readiness_evidence(spoiled)) << "case " << i;
  }
  // The URL is not part of the readiness evidence.
  entry.server_url.reset();
  EXPECT_TRUE(server_entry_readiness_evidence(entry));
}

TEST(ServerEntryLoginReadinessVerified, OnlyAStampOfThisInstanceUnderTheCurrentEpoch) {
  ReadinessDirs dirs;
  // The hint must be the project the stamp is recorded for, because the check finds the stamp
  // through the entry's project and application name.
  const ProcessScanEntry entry = server_entry(dirs.project);
  // A missing state directory gives a plain false, not an error.
  EXPECT_FALSE(server_entry_login_readiness_verified(dirs.state_dir, entry));  // no state directory yet

  // Reads the current epoch and records under it at once, so the stamp is valid until the next
  // invalidation. ASSERT inside a lambda leaves only the lambda, so a failure here does not stop
  // the test by itself.
  const auto record = [&](const ConfiguredServerReadinessBinding& binding) {
    const auto epoch = read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server");
    ASSERT_TRUE(epoch) << epoch.error().text();
    const auto outcome =
        record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, binding, *epoch);
    ASSERT_TRUE(outcome) << outcome.error().text();
  };
  const auto binding = readiness_binding_from_entry(entry, "Server");
  ASSERT_TRUE(binding);
  record(*binding);
  EXPECT_TRUE(server_entry_login_readiness_verified(dirs.state_dir, entry));

  // The same server seen with surrounding blanks in its name and hint is the same Application.
  ProcessScanEntry spaced = entry;
  spaced.project_hint = " " + dirs.project.string() + " ";
  set_evidence(spaced, "application_name", " Server ");
  EXPECT_TRUE(server_entry_login_readiness_verified(dirs.state_dir, spaced));

  // A restarted server on the same port: another pid or instance is not vouched for.
  ProcessScanEntry restarted = entry;
  // Each variant starts from the verified entry and changes one bound value: first the pid, then
  // the instance id, then the environment value. The stamp on disk stays the same throughout.
  restarted.pid = 4322;
  EXPECT_FALSE(server_entry_login_readiness_verified(dirs.state_dir, restarted));
  restarted = entry;
  set_evidence(restarted, "process_instance_id", std::string(64, 'c'));
  EXPECT_FALSE(server_entry_login_readiness_verified(dirs.state_dir, restarted));
  restarted = entry;
  set_evidence(restarted, "gw_env", "gw.pc.env=test");
  EXPECT_FALSE(server_entry_login_readiness_verified(dirs.state_dir, restarted));

  // An invalidation makes the stamp inert; a new stamp under the new epoch counts again.
  ASSERT_TRUE(invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir));
  // The entry is the one accepted above, so only the new epoch can have turned the answer to
  // false.
  EXPECT_FALSE(server_entry_login_readiness_verified(dirs.state_dir, entry));
  // The binding has not changed. Recording again works because the lambda reads the epoch anew
  // instead of reusing the earlier one.
  record(*binding);
  EXPECT_TRUE(server_entry_login_readiness_verified(dirs.state_dir, entry));

  // An unreadable epoch reads as not verified.
  testing::write_file(dirs.state / (dirs.application_key("Server") + ".epoch"), "  ", 0600);
  // The stamp was accepted just before, so the blank epoch file is the sole reason for the
  // refusal. Failing to read the epoch must never leave an old stamp in force.
  EXPECT_FALSE(server_entry_login_readiness_verified(dirs.state_dir, entry));
}

TEST(ServerEntryLoginReadinessVerified, AStampWrittenUnderAnOlderEpochIsNotVerified) {
  ReadinessDirs dirs;
  const ProcessScanEntry entry = server_entry(dirs.project);
  // Read before the invalidation on purpose: it plays the part of the epoch a probe notes when it
  // starts.
  const auto old_epoch = read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server");
  ASSERT_TRUE(old_epoch);
  ASSERT_TRUE(invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir));
  // The probe began before the invalidation: nothing is recorded.
  const auto outcome = record_server_login_readiness_if_epoch_unchanged_with_state_dir(
      dirs.state_dir, dirs.project, *readiness_binding_from_entry(entry, "Server"), *old_epoch);
  // A changed epoch is reported as an ordinary outcome, not as an error, so the call itself
  // succeeds and the caller has to look at the value.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ServerReadinessRecordOutcome::EpochChanged);
  // Confirms that the refused record left no usable stamp behind.
  EXPECT_FALSE(server_entry_login_readiness_verified(dirs.state_dir, entry));
}

class LoginProbeTarget : public ::testing::Test {
 protected:
  // Must stay ahead of root, which is built from it.
  testing::TempDir dir;
  fs::path root = dir / "project";

  // Writes a project whose run configuration carries the port exactly as given. It takes text
  // rather than a number so that malformed ports can be written, and a further call replaces the
  // port for the next check.
  void applications(std::string_view port_property) {
    fs::create_directories(root / "modules/configuration");
    testing::write_file(root / "modules/configuration/product.properties", "product.name=ClaimCenter\n");
    testing::write_server_run_configuration(root, "-Dgw.port=" + std::string(port_property));
  }
};

TEST_F(LoginProbeTarget, ConfiguredUrlApplicationAndPort) {
  // A leading plus sign is accepted and the port is still 8080. The /cc/ClaimCenter.do part of the
  // URL goes with the product name ClaimCenter written by the fixture, not with the application
  // name.
  applications("+8080");
  EXPECT_EQ(configured_server_login_probe_target(root, "Server"),
            (ConfiguredServerLoginProbeTarget{"http://127.0.0.1:8080/cc/ClaimCenter.do", "Server", 8080}));
  EXPECT_FALSE(configured_server_login_probe_target(root, "Other"));
  // The name must match exactly; unlike the evidence taken from an entry, it is not trimmed.
  EXPECT_FALSE(configured_server_login_probe_target(root, " Server"));
  // The first is not a number, and the second is above 65535, the largest port. Neither yields a
  // target, even though the application itself exists.
  for (const std::string_view unusable : {"80a0", "70000"}) {
    applications(unusable);
    EXPECT_FALSE(configured_server_login_probe_target(root, "Server")) << unusable;
  }
}

}  // namespace
}  // namespace velmora::process_scan
