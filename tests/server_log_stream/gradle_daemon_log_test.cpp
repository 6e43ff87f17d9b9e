#include "server_log_stream/gradle_daemon_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_java.hpp"
#include "support/outcome_text.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_log_stream {
namespace {

namespace fs = std::filesystem;
using testing::FakeJdk;
using testing::outcome_text;
using testing::ReportingChild;
using testing::TempDir;

const std::string kNotSingleUse = "unbound_log_source: Gradle daemon log does not prove one single-use server build";
const std::string kBuildId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr std::uint32_t kDaemonPid = 4242;
// 2024-05-06T07:08:09.123+0200 is 05:08:09.123 UTC.
constexpr std::uint64_t kBootstrapMs = 1714972089123;

struct LogParts {
  std::string bootstrap =
      "2024-05-06T07:08:09.123+0200 [DEBUG] "
      "[org.gradle.launcher.daemon.bootstrap.DaemonMain] Assuming the daemon was started following "
      "a request\n";
  std::string context;
  std::string received;
  std::string stop;
  std::string execution =
      "2024-05-06T07:08:10.000+0200 [INFO] [org.gradle.launcher.daemon.server.exec.ExecuteBuild] "
      "The daemon has started executing the build.\n";
  std::string task = ":modules:configuration:runServer\n";
  std::string launch = "  = Running main class: com.zedorizid.commons.jetty.GWServerJettyServerMain  \r\n";
  std::string jvm;
  std::string output = "server says hello\n";

  LogParts(const fs::path& root, std::uint32_t pid = kDaemonPid, const std::string& id = kBuildId) {
    const std::string r = root.string();
    context =
        "2024-05-06T07:08:09.500+0200 [DEBUG] [org.gradle.launcher.daemon.server.Daemon] start() called on "
        "daemon - DefaultDaemonContext[uid=abc,javaHome=/jdk,daemonRegistryDir=" +
        r + "/gradle/cache/daemon,pid=" + std::to_string(pid) + ",idleTimeout=10800000]\n";
    received =
        "2024-05-06T07:08:09.600+0200 [DEBUG] [org.gradle.launcher.daemon.server."
        "DefaultIncomingConnectionHandler] Received command: Build{id=" +
        id + ", currentDir=" + r + "}.\n";
    stop =
        "2024-05-06T07:08:09.700+0200 [DEBUG] [org.gradle.launcher.daemon.server.exec."
        "RequestStopIfSingleUsedDaemon] Requesting daemon stop after processing Build{id=" +
        id + ", currentDir=" + r + "}\n";
    jvm = "=           JVM args: -Xmx2g -Dgw.devroot.dir=" + r + " -Dgw.port=8080\n";
  }
  std::string text() const {
    return "\n  \n" + bootstrap + context + received + stop + execution + task + launch + jvm + output;
  }
};

struct DaemonLog {
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "pc";
  fs::path path = root / "gradle/cache/daemon/8.5/daemon-4242.out.log";

  DaemonLog() { fs::create_directories(path.parent_path()); }
  platform::UniqueFd write(const std::string& text) {
    testing::write_file(path, text, 0600);
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  Result<GradleLaunchProof> prove(int fd, std::string_view port = "8080") {
    return prove_single_use_gradle_server_launch(root, kDaemonPid, port, fd,
                                                 static_cast<std::uint64_t>(fs::file_size(path)));
  }
};

TEST(GradleLaunchProof, ProvesTheOneServerBuildOfASingleUseDaemon) {
  DaemonLog log;
  const platform::UniqueFd fd = log.write(LogParts(log.root).text());
  const auto proof = log.prove(fd.get());
  ASSERT_TRUE(proof) << outcome_text(proof);
  EXPECT_EQ(proof->build_identity, kBuildId);
  EXPECT_EQ(proof->bootstrap_unix_ms, kBootstrapMs);
  const auto snapshot = logs::digest_file_snapshot(fd.get(), fs::file_size(log.path));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(proof->snapshot, *snapshot);

  // A prefix that ends before the JVM arguments line proves nothing; a half-written last line
  // is not read.
  const std::string text = LogParts(log.root).text();
  const std::uint64_t before_jvm = text.find("=           JVM") + 10;
  EXPECT_EQ(outcome_text(prove_single_use_gradle_server_launch(log.root, kDaemonPid, "8080", fd.get(), before_jvm)),
            kNotSingleUse);
  EXPECT_EQ(outcome_text(prove_single_use_gradle_server_launch(log.root, kDaemonPid, "8080", fd.get(), 0)),
            kNotSingleUse);
}

TEST(GradleLaunchProof, RefusesLogsThatDoNotProveOneSingleUseBuild) {
  DaemonLog log;
  const LogParts good(log.root);
  const auto with = [&](auto change) {
    LogParts parts = good;
    change(parts);
    return parts.text();
  };
  const std::string other_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first line is not the bootstrap", "other line\n" + good.text()},
      {"hour 24", with([](LogParts& p) { p.bootstrap.replace(11, 2, "24"); })},
      {"offset minutes 60", with([](LogParts& p) { p.bootstrap.replace(26, 2, "60"); })},
      {"offset without sign", with([](LogParts& p) { p.bootstrap.replace(23, 1, " "); })},
      {"two received builds", with([](LogParts& p) { p.received += p.received; })},
      {"two JVM arguments lines", with([](LogParts& p) { p.jvm += p.jvm; })},
      {"two server launches", with([](LogParts& p) { p.launch += p.launch; })},
      {"JVM arguments before the launch", with([](LogParts& p) { std::swap(p.launch, p.jvm); })},
      {"execution before the stop request", with([](LogParts& p) { std::swap(p.stop, p.execution); })},
      {"no stop request", with([](LogParts& p) { p.stop.clear(); })},
      {"stop request for another build",
       with([&](LogParts& p) { p.stop = LogParts(log.root, kDaemonPid, other_id).stop; })},
      {"build of another directory", with([&](LogParts& p) { p.received = LogParts(log.root / "x").received; })},
      {"context of another daemon", with([&](LogParts& p) { p.context = LogParts(log.root, 4243).context; })},
      {"other gw.devroot.dir",
       with([&](LogParts& p) { p.jvm = "=           JVM args: -Dgw.devroot.dir=" + log.root.string() + "x\n"; })},
  };
  for (const auto& [name, text] : cases) {
    const platform::UniqueFd fd = log.write(text);
    EXPECT_EQ(outcome_text(log.prove(fd.get())), kNotSingleUse) << name;
  }
}

TEST(GradleLaunchProof, PortMustBeAValidPortNumber) {
  DaemonLog log;
  const platform::UniqueFd fd = log.write(LogParts(log.root).text());
  for (const std::string port : {"0", "70000", "", "80a", "-1"}) {
    EXPECT_EQ(outcome_text(log.prove(fd.get(), port)),
              "unbound_log_source: selected live server port is invalid for Gradle launch proof")
        << port;
  }
  EXPECT_TRUE(log.prove(fd.get(), "+8080"));
}

TEST(GradleLogLines, TimestampsDescriptorsAndLaunchMarker) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> stamps = {
      {" \t2024-05-06T07:08:09.123+0200 rest", kBootstrapMs},
      {"1970-01-01T00:00:00.000+0000", 0},
      {"2024-02-29T00:00:00.000-0130", 1709170200000},
      {"2023-02-29T00:00:00.000+0000", std::nullopt},  // not a leap year
      {"1970-01-01T00:00:00.000+0100", std::nullopt},  // before the epoch
      {"2024-05-06T07:08:09.123+2600", std::nullopt},
      {"2024-05-06 07:08:09.123+0200", std::nullopt},
      {"2024-05-06T07:08:09.12+02000", std::nullopt},
      {"2024-05-06T07:08:09.123+0200x", std::nullopt},
  };
  for (const auto& [line, expected] : stamps) EXPECT_EQ(parse_gradle_log_timestamp(line), expected) << line;

  const std::string m = std::string(gradle_received_build_marker);
  using D = GradleBuildDescriptor;
  const std::vector<std::pair<std::string, std::optional<D>>> descriptors = {
      {"x " + m + "Build{id=" + kBuildId + ", currentDir=/p/q}.", D{kBuildId, "/p/q"}},
      {m + " Build{id=" + kBuildId + ", currentDir=/p/q}  ", D{kBuildId, "/p/q"}},
      {m + "Build{id=" + kBuildId + ", currentDir=}", std::nullopt},
      {m + "Build{id=" + kBuildId + ", currentDir=/p/q", std::nullopt},
      {m + "Build{id=3F2504E0-4F89-11D3-9A0C-0305E82C330, currentDir=/p}", std::nullopt},
      {m + "Build{id=3F2504E0-4F89-11D3-9A0C-0305E82C330G, currentDir=/p}", std::nullopt},
      {m + "Stop{id=" + kBuildId + ", currentDir=/p}", std::nullopt},
      {"Build{id=" + kBuildId + ", currentDir=/p}", std::nullopt},
  };
  for (const auto& [line, expected] : descriptors) EXPECT_EQ(parse_gradle_build_descriptor(line, m), expected) << line;

  EXPECT_TRUE(is_zedorizid_server_launch_marker(
      "\t= Running main class: com.zedorizid.commons.jetty.GWServerJettyServerMain\r"));
  EXPECT_FALSE(
      is_zedorizid_server_launch_marker("x = Running main class: com.zedorizid.commons.jetty.GWServerJettyServerMain"));
}

TEST(GradleDaemonCommand, NamesTheProjectRootAsAWholePath) {
  const fs::path root = "/work/pc";
  const std::string daemon = "java -cp x org.gradle.launcher.daemon.bootstrap.GradleDaemon 8.5 ";
  const std::vector<std::pair<std::string, bool>> cases = {
      {daemon + "-Dgradle.user.home=/work/pc/gradle/cache", true},
      {daemon + "--project-dir \"/work/pc\"", true},
      {daemon + "-Droot=\\work\\pc", true},
      {daemon + "/work/pc", true},
      {daemon + "-Droot=/work/pc2", false},
      {daemon + "-Droot=/work/pcX/gradle", false},
      {daemon + "-Dx=//work/pc", true},
      {daemon + "x/work/pc", false},
      {daemon + "/work/pc_b", false},
      {"java org.gradle.launcher.daemon.bootstrap.DaemonMain /work/pc", false},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(is_project_bound_gradle_daemon_command(command, root), expected) << command;
  }
  EXPECT_FALSE(is_project_bound_gradle_daemon_command(daemon + "/work/pc", " "));
}

TEST(GradleRelationship, ServerIsTheOnlyNonWorkerChildOfTheDaemon) {
  const fs::path root = "/work/pc";
  const std::string server = "/jdk/bin/java -Dgw.port=8080 com.zedorizid.commons.jetty.GWServerJettyServerMain";
  const std::string worker =
      "/jdk/bin/java -Xmx64m '-Dorg.gradle.x=a b' @/work/pc/gradle/cache/w/args.txt "
      "worker.org.gradle.process.internal.worker.GradleWorkerMain 'Gradle Test Worker 1'";
  const auto snapshot = [&](const std::string& other_child) {
    return "  1 0 /sbin/init\n100 1 java GradleDaemon\n+200 100 " + server + "\n\n" +
           (other_child.empty() ? "" : "300 100 " + other_child + "\n") + "400 1 " + server + "\n";
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {worker, true},
      {server, false},
      {"/usr/bin/bash -c sleep", false},
      {"/jdk/bin/java @/work/pc/gradle/cache/args.txt worker.org.gradle.process.internal.worker.GradleWorkerMain",
       true},
      {"/jdk/bin/java worker.org.gradle.process.internal.worker.GradleWorkerMain @/work/pc/gradle/cache/a", false},
      {"/jdk/bin/java -x @/work/other/gradle/cache/a worker.org.gradle.process.internal.worker.GradleWorkerMain",
       false},
      {"/jdk/bin/java -x @/work/pc/gradle/cache/../../x worker.org.gradle.process.internal.worker.GradleWorkerMain",
       false},
      {"/jdk/bin/java -x @/work/pc/cache/a worker.org.gradle.process.internal.worker.GradleWorkerMain", false},
      {"/jdk/bin/java x @/work/pc/gradle/cache/a worker.org.gradle.process.internal.worker.GradleWorkerMain", false},
      {"/jdk/bin/java '-x @/work/pc/gradle/cache/a worker.org.gradle.process.internal.worker.GradleWorkerMain", false},
      {"/jdk/bin/java -x @/work/pc/gradle/cache/a worker.org.gradle.process.internal.worker.GradleWorkerMain "
       "worker.org.gradle.process.internal.worker.GradleWorkerMain",
       false},
  };
  for (const auto& [child, expected] : cases) {
    const auto answer = gradle_server_relationship_in_snapshot(snapshot(child), root, 100, 200);
    ASSERT_TRUE(answer) << outcome_text(answer);
    EXPECT_EQ(*answer, expected) << child;
  }
  EXPECT_EQ(gradle_server_relationship_in_snapshot(snapshot(""), root, 100, 400), false);  // not the daemon's child
  EXPECT_EQ(gradle_server_relationship_in_snapshot(snapshot(""), root, 100, 500), false);  // gone
  for (const std::string bad :
       {"x 1 java\n", "0 1 java\n", "5 1\n", "5 x java\n", "5 1 java\n[middle output omitted]\n"}) {
    EXPECT_EQ(outcome_text(gradle_server_relationship_in_snapshot(bad, root, 1, 5)),
              "unbound_log_source: malformed direct child process snapshot")
        << bad;
  }
}

TEST(GradleRelationship, ReadsTheLiveProcessTable) {
  const FakeJdk jdk;
  const fs::path root = jdk.project("pc");
  const std::string java = jdk.java().string();
  const std::string server =
      java + "\n-Dgw.devroot.dir=" + root.string() + "\ncom.zedorizid.commons.jetty.GWServerJettyServerMain";
  const std::string worker = java + "\n-Xmx64m\n@" + root.string() +
                             "/gradle/cache/w/args.txt\nworker.org.gradle.process.internal.worker.GradleWorkerMain";
  const std::string stray =
      java + "\n@/elsewhere/gradle/cache/args.txt\nworker.org.gradle.process.internal.worker.GradleWorkerMain";
  const auto daemon_argv =
      testing::java_argv(jdk, {"-cp", "x", "org.gradle.launcher.daemon.bootstrap.GradleDaemon", "8.5"});

  for (const auto& [other, expected] : std::vector<std::pair<std::string, bool>>{{worker, true}, {stray, false}}) {
    ReportingChild daemon(daemon_argv, {"FAKE_SPAWN=" + server + "\n\n" + other}, 3);
    const pid_t server_pid = daemon.reported_pid(1);
    ASSERT_GT(server_pid, 0);
    const auto answer = gradle_server_relationship_matches(root, static_cast<std::uint32_t>(daemon.pid()),
                                                           static_cast<std::uint32_t>(server_pid));
    ASSERT_TRUE(answer) << outcome_text(answer);
    EXPECT_EQ(*answer, expected);
  }
}

TEST(GradleDaemonLogFile, FindsTheOneLogOfTheDaemon) {
  DaemonLog log;
  const fs::path registry = log.root / "gradle/cache/daemon";
  EXPECT_EQ(find_unique_gradle_daemon_log(log.root / "absent", kDaemonPid).value(), std::nullopt);
  EXPECT_EQ(find_unique_gradle_daemon_log(log.root, kDaemonPid).value(), std::nullopt);

  testing::write_file(log.path, "x");
  testing::write_file(registry / "8.5/daemon-42.out.log", "other daemon");
  EXPECT_EQ(find_unique_gradle_daemon_log(log.root, kDaemonPid).value(), log.path);
  EXPECT_TRUE(validate_gradle_daemon_log_path(log.root, log.path, kDaemonPid));

  fs::create_directories(registry / "8.6");
  fs::create_symlink(log.path, registry / "8.6/daemon-4242.out.log");
  EXPECT_EQ(outcome_text(find_unique_gradle_daemon_log(log.root, kDaemonPid)),
            "unbound_log_source: exact Gradle daemon log is not a regular file");
  fs::remove(registry / "8.6/daemon-4242.out.log");
  testing::write_file(registry / "8.6/daemon-4242.out.log", "y");
  EXPECT_EQ(outcome_text(find_unique_gradle_daemon_log(log.root, kDaemonPid)),
            "ambiguous_log_source: multiple exact parent Gradle daemon logs exist");

  // A registry reached through a link is not the project's own.
  const fs::path linked = log.dir.path() / "linked";
  fs::create_directories(linked / "gradle/cache");
  fs::create_directory_symlink(registry, linked / "gradle/cache/daemon");
  EXPECT_EQ(outcome_text(find_unique_gradle_daemon_log(linked, kDaemonPid)),
            "unbound_log_source: Gradle daemon log directory is not a real project directory");
}

TEST(GradleDaemonLogFile, PathRule) {
  DaemonLog log;
  testing::write_file(log.path, "x");
  const fs::path registry = log.root / "gradle/cache/daemon";
  fs::create_directory_symlink(registry / "8.5", registry / "9.0");
  testing::write_file(registry / "daemon-4242.out.log", "x");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {log.root / "gradle/daemon-4242.out.log", "unbound_log_source: Gradle daemon log escaped the project"},
      {registry / "8.5/../8.5/daemon-4242.out.log", "unbound_log_source: Gradle daemon log path shape is invalid"},
      {registry / "daemon-4242.out.log", "unbound_log_source: Gradle daemon log path shape is invalid"},
      {registry / "8.5/daemon-4243.out.log", "unbound_log_source: Gradle daemon log path shape is invalid"},
      {registry / "9.0/daemon-4242.out.log", "unbound_log_source: Gradle daemon log crosses a symlink boundary"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(outcome_text(validate_gradle_daemon_log_path(log.root, path, kDaemonPid)), expected) << path;
  }
}

TEST(GradleDaemonLogFile, BirthTimeAgainstTheDaemonStart) {
  constexpr std::uint64_t start = 1714972089123;
  const auto born_at = [](std::int64_t ms) {
    struct statx metadata {};
    metadata.stx_mask = STATX_BTIME;
    metadata.stx_btime.tv_sec = ms / 1000;
    metadata.stx_btime.tv_nsec = static_cast<std::uint32_t>(ms % 1000) * 1000000u;
    return metadata;
  };
  const auto at = [&](std::int64_t offset_ms) {
    return gradle_daemon_file_boundary(born_at(static_cast<std::int64_t>(start) + offset_ms), start);
  };
  EXPECT_EQ(at(4000).value(), false);
  EXPECT_EQ(at(5000).value(), false);
  EXPECT_EQ(at(-5000).value(), false);
  EXPECT_EQ(at(-6000).value(), true);
  EXPECT_EQ(outcome_text(at(6000)), "unbound_log_source: Gradle daemon log was born after the bound parent process");
  struct statx unknown = born_at(static_cast<std::int64_t>(start));
  unknown.stx_mask = STATX_BASIC_STATS;
  EXPECT_EQ(outcome_text(gradle_daemon_file_boundary(unknown, start)),
            "unbound_log_source: Gradle daemon log birth time is unavailable");
  EXPECT_EQ(outcome_text(gradle_daemon_file_boundary(born_at(-2000), start)),
            "unbound_log_source: Gradle daemon log birth time is unavailable");

  // A file made now on this machine's file system: born just now, so not before a daemon
  // that starts now.
  DaemonLog log;
  const platform::UniqueFd fd = log.write("x\n");
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto by_path = gradle_log_metadata(log.path);
  const auto by_fd = gradle_log_metadata(fd.get());
  ASSERT_TRUE(by_path && by_fd);
  if ((by_path->stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no birth time on this file system";
  EXPECT_EQ(by_path->stx_ino, by_fd->stx_ino);
  EXPECT_EQ(gradle_daemon_file_boundary(*by_fd, now_ms).value(), false);
}

logs::BoundServerLogSource gradle_source(const GradleLaunchProof& proof, const fs::path& path, std::uint64_t end) {
  const struct stat st = [&] {
    struct stat s {};
    ::stat(path.c_str(), &s);
    return s;
  }();
  logs::BoundServerLogSource::Gradle gradle;
  gradle.daemon_instance_id = "d";
  gradle.build_identity = proof.build_identity;
  gradle.block_digests = proof.snapshot.block_digests;
  gradle.bootstrap_unix_ms = proof.bootstrap_unix_ms;
  gradle.proof_end = end;
  gradle.proof_device = static_cast<std::int32_t>(st.st_dev);
  gradle.proof_inode = st.st_ino;
  gradle.total_digest = proof.snapshot.total_digest;
  gradle.daemon_pid = kDaemonPid;
  return logs::BoundServerLogSource{gradle};
}

TEST(GradleLaunchReproof, ExtendsTheProvedPrefixOfTheSameBuild) {
  DaemonLog log;
  const LogParts parts(log.root);
  const platform::UniqueFd fd = log.write(parts.text());
  const std::uint64_t first_end = fs::file_size(log.path);
  const auto proof = log.prove(fd.get());
  ASSERT_TRUE(proof) << outcome_text(proof);
  logs::BoundServerLogSource source = gradle_source(*proof, log.path, first_end);
  const std::string command = "java -Dgw.port=8080 com.zedorizid.commons.jetty.GWServerJettyServerMain";

  { std::ofstream(log.path, std::ios::app) << "more server output\n"; }
  ASSERT_TRUE(refresh_gradle_launch_proof(source, log.root, command, fd.get()));
  const auto& gradle = std::get<logs::BoundServerLogSource::Gradle>(source.value);
  EXPECT_EQ(gradle.proof_end, fs::file_size(log.path));
  EXPECT_GT(gradle.proof_end, first_end);
  EXPECT_TRUE(logs::validate_source_file_proof(source, fd.get()));

  EXPECT_EQ(outcome_text(refresh_gradle_launch_proof(source, log.root, "java -Dother=1", fd.get())),
            "unbound_log_source: selected server port is unavailable for Gradle launch proof");
  const platform::UniqueFd other(::open(log.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(outcome_text(refresh_gradle_launch_proof(source, log.root, command, other.get())),
            "log_source_replaced: final reader is not the Gradle log that was proved");

  // The same file rewritten in place with another build, then another bootstrap time.
  testing::write_file(log.path, LogParts(log.root, kDaemonPid, "3f2504e0-4f89-11d3-9a0c-0305e82c3302").text());
  EXPECT_EQ(outcome_text(refresh_gradle_launch_proof(source, log.root, command, fd.get())),
            "log_source_replaced: Gradle single-use build identity changed");
  LogParts later = parts;
  later.bootstrap.replace(20, 3, "124");
  testing::write_file(log.path, later.text());
  EXPECT_EQ(outcome_text(refresh_gradle_launch_proof(source, log.root, command, fd.get())),
            "log_source_replaced: Gradle daemon bootstrap boundary changed");

  logs::BoundServerLogSource other_kind{logs::BoundServerLogSource::AppOwned{}};
  EXPECT_TRUE(refresh_gradle_launch_proof(other_kind, log.root, "", -1));
}

TEST(GradleIncrementalProof, RefusesAnotherBuildOrServerAfterTheProvedPrefix) {
  GradleLaunchProof proof;
  proof.build_identity = kBuildId;
  TempDir dir;
  testing::write_file(dir / "f", "x");
  logs::BoundServerLogSource source = gradle_source(proof, dir / "f", 100);
  const auto line = [](std::string text, std::uint64_t end) {
    logs::PendingLogLine pending;
    pending.line = std::move(text);
    pending.end = end;
    return pending;
  };
  const std::string ambiguous = "ambiguous_log_source: Gradle daemon emitted another build or server launch marker";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  :modules:configuration:runServer ", false},
      {"= Running main class: com.zedorizid.commons.jetty.GWServerJettyServerMain", false},
      {"x [org.gradle.launcher.daemon.server.exec.ExecuteBuild] The daemon has started executing the build.", false},
      {std::string(gradle_received_build_marker) + "Build{id=x", false},
      {std::string(gradle_single_use_stop_marker) + "Build{id=x", false},
      {std::string(gradle_received_build_marker) + "Stop{id=x", true},
      {":modules:configuration:runServerX", true},
      {"plain output", true},
  };
  for (const auto& [text, passes] : cases) {
    const std::vector<logs::PendingLogLine> beyond = {line("ok", 90), line(text, 120)};
    EXPECT_EQ(outcome_text(validate_incremental_gradle_proof(source, beyond)), passes ? "ok" : ambiguous) << text;
    const std::vector<logs::PendingLogLine> inside = {line(text, 100)};
    EXPECT_TRUE(validate_incremental_gradle_proof(source, inside)) << text;
  }
  std::get<logs::BoundServerLogSource::Gradle>(source.value).build_identity.clear();
  EXPECT_EQ(outcome_text(validate_incremental_gradle_proof(source, {})),
            "unbound_log_source: Gradle single-use build identity is missing");
  EXPECT_TRUE(validate_incremental_gradle_proof(
      logs::BoundServerLogSource{logs::BoundServerLogSource::AppOwned{}},
      std::vector<logs::PendingLogLine>{line(":modules:configuration:runServer", 9)}));
}

}  // namespace
}  // namespace velmora::server_log_stream
