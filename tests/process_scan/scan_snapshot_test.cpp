#include "process_scan/scan_snapshot.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "logs/app_owned_log.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/instance_evidence.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/jps_inspection.hpp"
#include "process_scan/macos_observation.hpp"
#include "process_scan/pid_reuse.hpp"
#include "process_scan/readiness_binding.hpp"
#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using testing::ReportingChild;
using Verdict = ide_build_activity::IdeBuildGuardVerdict;

// Pids above the kernel's largest pid_max: no live process can hold them.
constexpr std::uint32_t kNoSuchPid = 5'000'000;

const ProcessScanEntry* entry_of(const ProcessScanSnapshot& snapshot, std::uint32_t pid) {
  for (const auto& entry : snapshot.processes) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

std::optional<std::string> source_of(const ProcessScanEntry& entry, std::string_view marker) {
  for (const auto& item : entry.evidence) {
    if (item.marker == marker) return item.source;
  }
  return std::nullopt;
}

// A test's own activity: a fixed verdict per builder start window, and a count of resolutions.
class WindowActivity final : public ide_build_activity::ProjectIdeBuildActivity {
 public:
  std::vector<std::uint64_t> jps_generation_evidence() const override { return {}; }
  Verdict resolve_for_jps_process(const std::optional<ProcessStartWindow>& own,
                                  const std::vector<std::optional<ProcessStartWindow>>& all) const override {
    if (!own) return {Verdict::State::Indeterminate, "process start time is unavailable"};
    // The oldest builder of the group is building; the others idle.
    for (const auto& other : all) {
      if (other && other->earliest_ms < own->earliest_ms) return {Verdict::State::Idle, "idle"};
    }
    return {Verdict::State::ActiveBuild, fmt::format("building, {} live", all.size())};
  }
  Verdict resolve_for_project_guard(const std::vector<std::optional<ProcessStartWindow>>&,
                                    const std::vector<std::optional<ProcessStartWindow>>&,
                                    std::uint64_t) const override {
    return {};
  }
};

// A project with one Application, a fake JDK, and the test's own real processes.
class ScanSnapshot : public ::testing::Test {
 protected:
  testing::FakeJdk jdk;
  fs::path root = jdk.project("project");
  std::uint16_t port = testing::free_loopback_port();
  std::vector<std::unique_ptr<ReportingChild>> children;

  void SetUp() override {
    fs::create_directories(root / ".idea/settings");
    testing::write_file(root / ".idea/settings/idea.properties", "idea.config.path=x\n");
    testing::write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env=local", port));
  }

  std::vector<std::string> server_argv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = {"-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local",
                                          "-Dgw.devroot.dir=" + root.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(testing::kServerMain);
    return testing::java_argv(jdk, arguments);
  }
  std::uint32_t start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    children.push_back(std::make_unique<ReportingChild>(std::move(argv), std::move(env)));
    return static_cast<std::uint32_t>(children.back()->pid());
  }
  std::uint32_t listening_server(std::vector<std::string> extra = {}) {
    return start(server_argv(std::move(extra)), {fmt::format("FAKE_LISTEN=127.0.0.1:{}", port)});
  }
  ProcessScanRequest request() const {
    ProcessScanRequest r;
    r.project_root = root.string();
    r.application_name = "Server";
    r.max_results = 256;
    return r;
  }
};

// Rows as an observation would give them, for processes that do not have to exist.
ProcessRow row(std::uint32_t pid, std::string command, std::optional<std::uint64_t> start = 1'000'000) {
  ProcessRow r;
  r.pid = pid;
  r.start_time_ms = start;
  r.executable = command.substr(0, command.find(' '));
  r.command = std::move(command);
  return r;
}

TEST_F(ScanSnapshot, LimitCutsInPidOrderBeforeTheSort) {
  const std::string java = jdk.java().string();
  // A native launcher: nothing of a pid that does not exist needs to be read to classify it.
  const std::string studio =
      "/Applications/Zedorizid.app/Contents/MacOS/idea -Dapple.awt.application.name=Zedorizid Studio";
  const std::string server =
      java + " -Dgw.port=" + std::to_string(port) + " -Dgw.devroot.dir=" + root.string() + " " + testing::kServerMain;
  const std::string gradle =
      java + " -Dgw.devroot.dir=" + root.string() + " org.gradle.launcher.daemon.bootstrap.GradleDaemon";
  std::vector<ProcessRow> rows = {row(kNoSuchPid + 1, studio), row(kNoSuchPid + 2, gradle),
                                  row(static_cast<std::uint32_t>(::getpid()), server),  // the engine itself
                                  row(kNoSuchPid + 3, "ps -axo pid=,ppid=,args="), row(kNoSuchPid + 4, server)};
  for (std::uint32_t i = 0; i < 300; ++i) rows.push_back(row(kNoSuchPid + 10 + i, gradle));
  const auto services = default_process_scan_services();
  const auto build = [&](std::optional<std::size_t> max_results, ProcessScanRequest r = {}) {
    r.max_results = max_results;
    return build_snapshot_with_start_identities_and_activity_resolver(r, rows, {}, {}, {}, {}, services);
  };

  // The lowest pids are kept; the server is printed first although its pid is the highest kept.
  auto three = build(3);
  ASSERT_EQ(three.processes.size(), 3u);
  EXPECT_EQ(three.processes[0].pid, kNoSuchPid + 4);
  EXPECT_EQ(three.processes[0].kind, ProcessScanKind::zedorizid_server);
  EXPECT_EQ(three.processes[1].pid, kNoSuchPid + 1);
  EXPECT_EQ(three.processes[1].kind, ProcessScanKind::zedorizid_studio);
  EXPECT_EQ(three.processes[2].pid, kNoSuchPid + 2);
  EXPECT_EQ(three.processes[2].display_name, "Gradle Daemon");
  EXPECT_EQ(three.summary.total_seen, rows.size());
  EXPECT_EQ(three.summary.matched, 3u);
  EXPECT_EQ(three.summary.servers, 1u);
  EXPECT_EQ(three.summary.ides, 1u);
  EXPECT_EQ(three.processes[0].recommended_action, ProcessScanAction::observe_only);
  EXPECT_EQ(three.processes[0].executable, "java");

  // The limit rule. (Without the server rows: proving a UI port owner reads every Java row.)
  std::erase_if(rows, [&](const ProcessRow& r) { return r.command == server; });
  EXPECT_EQ(build(0).processes.size(), 1u);
  EXPECT_EQ(build(512).processes.size(), 256u);
  EXPECT_EQ(build(std::nullopt).processes.size(), 128u);
  EXPECT_EQ(build(100000).summary.matched, 256u);
  rows.push_back(row(kNoSuchPid + 4, server));
  std::sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) { return a.pid < b.pid; });

  // A project's scan knows its servers by their configured main class only.
  ProcessScanRequest other;
  other.project_root = jdk.project("other").string();
  const auto narrowed = build(3, other);
  EXPECT_FALSE(entry_of(narrowed, kNoSuchPid + 4));

  // Only rows known to start no earlier than the bound.
  rows[0].start_time_ms = std::nullopt;
  rows[1].start_time_ms = 999'990;  // its whole clock tick lies before the bound
  ProcessScanRequest after;
  after.started_after = 1'000'000;
  const auto late = build(2, after);
  ASSERT_EQ(late.processes.size(), 2u);
  EXPECT_EQ(late.processes[0].pid, kNoSuchPid + 4);
  EXPECT_EQ(late.processes[1].pid, kNoSuchPid + 10);
}

TEST_F(ScanSnapshot, ServerAndNativeStudioOfALiveScan) {
  testing::FakeStudio studio;
  const fs::path studio_root = studio.project("studio-project");
  const auto server = listening_server();
  const auto ide = start({studio.idea().string(), studio_root.string()});
  ProcessScanServices services{studio.probe(), ide_build_activity::unavailable_build_activity_resolver()};

  auto snapshot = scan_processes(request(), services);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->schema_version, "process_scan.v1");
  EXPECT_FALSE(entry_of(*snapshot, static_cast<std::uint32_t>(::getpid())));
  const ProcessScanEntry* s = entry_of(*snapshot, server);
  ASSERT_TRUE(s);
  const std::string id = *current_process_instance_id(static_cast<std::int32_t>(server));
  EXPECT_EQ(s->kind, ProcessScanKind::zedorizid_server);
  EXPECT_EQ(s->confidence, ProcessScanConfidence::high);
  EXPECT_EQ(s->server_port, port);
  EXPECT_EQ(s->server_status, ServerProcessStatus::running);
  EXPECT_EQ(source_of(*s, "process_instance_id"), id);
  EXPECT_EQ(source_of(*s, "ui_port_owner"), fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(source_of(*s, "server_action_identity_verified"), id);
  EXPECT_FALSE(source_of(*s, "ui_port_ready"));
  EXPECT_FALSE(source_of(*s, "ide_launch_owner"));  // its parent is this test, not a Studio
  EXPECT_TRUE(s->cpu_tenths_percent.has_value());
  EXPECT_TRUE(s->memory_bytes.has_value());

  const ProcessScanEntry* i = entry_of(*snapshot, ide);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->kind, ProcessScanKind::zedorizid_studio);
  EXPECT_EQ(i->confidence, ProcessScanConfidence::high);
  EXPECT_EQ(i->project_hint, studio_root.string());
  EXPECT_EQ(source_of(*i, "native_studio_profile"), *current_process_instance_id(static_cast<std::int32_t>(ide)));

  // Login readiness recorded for this exact instance makes the server ready; invalidated, it
  // is running again.
  testing::TempDir state;
  ProcessScanRequest with_state = request();
  with_state.readiness_state_dir = state.path().string();
  const auto binding = readiness_binding_from_entry(*s, "Server");
  ASSERT_TRUE(binding);
  const auto epoch = read_server_login_readiness_invalidation_epoch(state.path(), root, "Server");
  ASSERT_TRUE(epoch);
  ASSERT_TRUE(record_server_login_readiness_if_epoch_unchanged_with_state_dir(state.path(), root, *binding, *epoch));
  snapshot = scan_processes(with_state, services);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(entry_of(*snapshot, server));
  EXPECT_EQ(entry_of(*snapshot, server)->server_status, ServerProcessStatus::ready);
  EXPECT_EQ(source_of(*entry_of(*snapshot, server), "ui_port_ready"), fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(invalidate_server_login_readiness(root, "Server", state.path()));
  snapshot = scan_processes(with_state, services);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(entry_of(*snapshot, server)->server_status, ServerProcessStatus::running);
}

// A process replaced while a scan reads (its pid reused) drops out of that scan, and only it:
// the Studio beside it keeps the native proof that the `ps` listing could not give it. The
// reuse meets each inventory that closes a reading: the first observation's, and the one of
// the reading that takes the CPU figures. In a pid namespace of its own, where the freed pid is
// the test's to give again.
TEST_F(ScanSnapshot, APidReusedMidScanDropsOnlyThatProcess) {
  if (!testing::inside_private_pid_namespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "reusing a chosen pid needs root and a pid namespace of its own";
    testing::rerun_in_private_pid_namespace();
    return;
  }
  testing::FakeStudio studio;
  const fs::path studio_root = studio.project("studio-project");
  const auto ide = start({studio.idea().string(), studio_root.string()});
  const ProcessScanServices services{studio.probe(), ide_build_activity::unavailable_build_activity_resolver()};
  const auto studio_kept = [&](const ProcessScanSnapshot& snapshot) {
    const ProcessScanEntry* entry = entry_of(snapshot, ide);
    return entry && entry->kind == ProcessScanKind::zedorizid_studio &&
           entry->confidence == ProcessScanConfidence::high &&
           source_of(*entry, "native_studio_profile") == current_process_instance_id(static_cast<std::int32_t>(ide));
  };

  for (const int closing : {0, 2, 3}) {  // 0: no reuse
    SCOPED_TRACE(closing);
    testing::ScopedChild server(server_argv());
    const auto pid = static_cast<std::uint32_t>(server.pid());
    ASSERT_TRUE(testing::eventually([&] {
      return testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(testing::kServerMain) !=
             std::string::npos;
    }));
    // Start stamps have clock-tick resolution: the successor starts in a later tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::ChildOnPid successor;
    int inventories = 0;
    int reused = -1;
    macos_observation::set_inventory_hook([&] {
      if (++inventories != closing) return;
      server.kill_all();
      if (!server.reap()) return;
      reused = successor.start(static_cast<pid_t>(pid));
      // The successor is a settled process before the scan reads on: one still inside exec has
      // no arguments to read yet, which is another case than a replaced one.
      if (reused == 0 && !testing::eventually([&] {
            return testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with("/bin/sleep");
          })) {
        reused = -2;
      }
    });
    const auto snapshot = scan_processes(request(), services);
    macos_observation::set_inventory_hook({});
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    std::string seen = fmt::format("{} inventories; entries:", inventories);
    for (const auto& entry : snapshot->processes) {
      seen += fmt::format(" {} {} {};", entry.pid, to_text(entry.kind), entry.evidence.size());
    }
    EXPECT_TRUE(studio_kept(*snapshot)) << seen;
    if (closing == 0) {
      EXPECT_TRUE(entry_of(*snapshot, pid)) << seen;
      continue;
    }
    ASSERT_EQ(reused, 0) << seen;
    EXPECT_FALSE(entry_of(*snapshot, pid)) << seen;
  }
}

// The builder over rows of live processes, with the parents and identities the test states.
class Enrichment : public ScanSnapshot {
 protected:
  std::vector<ProcessRow> rows;
  std::map<std::uint32_t, std::string> identities;
  std::map<std::uint32_t, std::uint32_t> parents;
  ProcessScanServices services = default_process_scan_services();

  std::uint32_t add(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    ProcessRow r;
    r.executable = argv.front();
    for (const auto& a : argv) r.command += (r.command.empty() ? "" : " ") + a;
    r.pid = start(std::move(argv), std::move(env));
    r.start_time_ms = 1'000'000 + r.pid;
    if (auto raw = current_raw_process_identity(static_cast<std::int32_t>(r.pid))) identities.emplace(r.pid, *raw);
    rows.push_back(r);
    std::sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) { return a.pid < b.pid; });
    return r.pid;
  }
  std::uint32_t studio_of(const fs::path& project) {
    return add(testing::java_argv(
        jdk,
        {"-Dapple.awt.application.name=Zedorizid Studio",
         "-Didea.properties.file=" + (project / ".idea/settings/idea.properties").string(), "com.intellij.idea.Main"}));
  }
  ProcessScanSnapshot build(ProcessScanRequest r) const {
    return build_snapshot_with_start_identities_and_activity_resolver(r, rows, identities, parents, {}, {}, services);
  }
};

TEST_F(Enrichment, LaunchOwnershipFollowsTheNearestStudioAncestor) {
  const fs::path other = jdk.project("other");
  fs::create_directories(other / ".idea/settings");
  testing::write_file(other / ".idea/settings/idea.properties", "x=1\n");
  const auto same = studio_of(root);
  const auto foreign = studio_of(other);
  const auto server = add(server_argv(), {fmt::format("FAKE_LISTEN=127.0.0.1:{}", port)});
  ProcessScanRequest machine_wide;

  // server <- shell <- same-project Studio: owned, and so ready.
  parents = {{server, kNoSuchPid + 1}, {kNoSuchPid + 1, same}, {same, 1}};
  auto snapshot = build(machine_wide);
  ASSERT_TRUE(entry_of(snapshot, same));
  ASSERT_EQ(entry_of(snapshot, same)->confidence, ProcessScanConfidence::high);
  const ProcessScanEntry* s = entry_of(snapshot, server);
  ASSERT_TRUE(s);
  EXPECT_EQ(source_of(*s, "ide_launch_owner"), fmt::format("same-project Zedorizid Studio ancestor PID {}", same));
  EXPECT_EQ(s->server_status, ServerProcessStatus::ready);
  EXPECT_EQ(source_of(*s, "ui_port_ready"), fmt::format("127.0.0.1:{}", port));

  // The nearest Studio belongs to another project: no owner, even with the right one above it.
  parents = {{server, foreign}, {foreign, same}, {same, 1}};
  snapshot = build(machine_wide);
  EXPECT_FALSE(source_of(*entry_of(snapshot, server), "ide_launch_owner"));
  EXPECT_EQ(entry_of(snapshot, server)->server_status, ServerProcessStatus::running);

  // A cycle and an ancestor beyond 32 steps end the walk.
  parents = {{server, kNoSuchPid + 1}, {kNoSuchPid + 1, server}};
  EXPECT_FALSE(source_of(*entry_of(build(machine_wide), server), "ide_launch_owner"));
  // The Studio as the 32nd ancestor is found; as the 33rd it is not.
  const auto chain_of = [&](std::uint32_t intermediates) {
    parents.clear();
    std::uint32_t child = server;
    for (std::uint32_t i = 0; i < intermediates; ++i) {
      parents[child] = kNoSuchPid + 100 + i;
      child = kNoSuchPid + 100 + i;
    }
    parents[child] = same;
    return source_of(*entry_of(build(machine_wide), server), "ide_launch_owner").has_value();
  };
  EXPECT_TRUE(chain_of(31));
  EXPECT_FALSE(chain_of(32));

  // Without verified identities no ownership, no exact identity and no instance ids.
  parents = {{server, same}};
  identities.clear();
  snapshot = build(machine_wide);
  s = entry_of(snapshot, server);
  ASSERT_TRUE(s);
  EXPECT_FALSE(source_of(*s, "ide_launch_owner"));
  EXPECT_FALSE(source_of(*s, "server_action_identity_verified"));
  EXPECT_FALSE(source_of(*s, "process_instance_id"));
}

TEST_F(Enrichment, NativeStudioWithoutVerifiedIdentityIsDropped) {
  testing::FakeStudio studio;
  const fs::path studio_root = studio.project("p");
  services.studio_probe = studio.probe();
  const auto ide = add({studio.idea().string(), studio_root.string()});
  // The probe's start time must agree with the row's.
  rows.front().start_time_ms = static_cast<std::uint64_t>(
      *platform::start_time_unix_millis((*platform::read_proc_stat(static_cast<pid_t>(ide)))->start_ticks));
  ASSERT_TRUE(entry_of(build({}), ide));
  identities.erase(ide);
  EXPECT_FALSE(entry_of(build({}), ide));
  identities.emplace(ide, "linux:another-boot:1");  // a replaced instance
  EXPECT_FALSE(entry_of(build({}), ide));
}

TEST_F(Enrichment, JpsBuildersShareOneActivityPerProject) {
  int resolutions = 0;
  services.activity_resolver =
      [&](const fs::path& canonical) -> std::shared_ptr<const ide_build_activity::ProjectIdeBuildActivity> {
    ++resolutions;
    EXPECT_EQ(canonical, root);
    return std::make_shared<WindowActivity>();
  };
  const std::string main{kJpsBuildMainClass};
  const auto first = add(testing::java_argv(jdk, {"-Dpreload.project.path=" + root.string(), main}));
  const auto second = add(testing::java_argv(jdk, {"-Dpreload.project.path=" + root.string(), main}));
  const auto rootless = add(testing::java_argv(jdk, {"-Xmx1g", main}));
  const auto snapshot = build({});
  EXPECT_EQ(resolutions, 1);
  ASSERT_TRUE(entry_of(snapshot, first) && entry_of(snapshot, second) && entry_of(snapshot, rootless));
  // Start times follow the pids here: the lower pid is the older builder.
  const auto older = std::min(first, second);
  const auto newer = std::max(first, second);
  EXPECT_EQ(source_of(*entry_of(snapshot, older), "jps_build_active"), "building, 2 live");
  EXPECT_EQ(source_of(*entry_of(snapshot, newer), "jps_compile_server_idle"), "idle");
  EXPECT_EQ(source_of(*entry_of(snapshot, rootless), "jps_build_activity_indeterminate"),
            "project root is unavailable");
  EXPECT_EQ(entry_of(snapshot, rootless)->evidence.back().strength, ProcessEvidenceStrength::weak);
}

TEST_F(Enrichment, AppOwnedLaunchOutputDecidesTheStatus) {
  auto reserved = logs::reserve_app_owned_server_log(root, "Server");
  ASSERT_TRUE(reserved) << reserved.error().text();
  const std::vector<std::string> launch = {"-Dvelmora.launch.id=" + reserved->launch_id,
                                           "-Dvelmora.launch.output.file=" + reserved->path.string()};
  const auto server = add(server_argv(launch), {fmt::format("FAKE_LISTEN=127.0.0.1:{}", port)});
  // The server's entry in a snapshot of the rows.
  const auto scan = [&](const ProcessScanRequest& r) {
    const auto snapshot = build(r);
    const ProcessScanEntry* entry = entry_of(snapshot, server);
    EXPECT_TRUE(entry);
    return entry ? *entry : ProcessScanEntry{};
  };

  // Still starting: the port alone decides.
  EXPECT_EQ(scan(request()).server_status, ServerProcessStatus::running);

  // A failure in the private output fails the live server.
  testing::write_file(reserved->path, "INFO server.runlevel ***** PolicyCenter unable to start *****\n", 0600);
  const auto failed = scan(request());
  EXPECT_EQ(failed.server_status, ServerProcessStatus::failed);
  EXPECT_EQ(source_of(failed, "app_owned_startup_failure"), "exact private launch output");
  EXPECT_FALSE(source_of(failed, "ui_port_ready"));

  // Ready output counts only with a proven UI port owner and verified login readiness.
  testing::TempDir state;
  ProcessScanRequest with_state = request();
  with_state.readiness_state_dir = state.path().string();
  testing::write_file(reserved->path, "INFO server.runlevel ***** PolicyCenter ready *****\n", 0600);
  EXPECT_EQ(scan(with_state).server_status, ServerProcessStatus::running);
  const auto binding = readiness_binding_from_entry(scan(with_state), "Server");
  ASSERT_TRUE(binding);
  const auto epoch = read_server_login_readiness_invalidation_epoch(state.path(), root, "Server");
  ASSERT_TRUE(epoch);
  ASSERT_TRUE(record_server_login_readiness_if_epoch_unchanged_with_state_dir(state.path(), root, *binding, *epoch));
  const auto ready = scan(with_state);
  EXPECT_EQ(ready.server_status, ServerProcessStatus::ready);
  EXPECT_EQ(source_of(ready, "app_owned_startup_ready"), "exact private launch output");
  EXPECT_EQ(source_of(ready, "ui_port_ready"), fmt::format("127.0.0.1:{}", port));

  // Another process carrying the same output path voids the link.
  add(testing::java_argv(jdk, {"-Dvelmora.launch.output.file=" + reserved->path.string(), "-Xmx1m"}));
  const auto voided = scan(with_state);
  EXPECT_EQ(voided.server_status, ServerProcessStatus::ready);  // the stamp alone still proves readiness
  EXPECT_FALSE(source_of(voided, "app_owned_startup_ready"));
}

}  // namespace
}  // namespace velmora::process_scan
