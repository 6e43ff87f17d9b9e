// The portable runtime subcommands run as their user runs them: the built engine, unchanged,
// against the loopback fake serving the allowlisted hosts on 127.0.0.1:443. The test runs in
// mount and network namespaces of its own (root only), with /etc/hosts naming the hosts
// 127.0.0.1 and the system CA bundle with the test CA appended, both bind-mounted there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ide_runtime/portable_fixture.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/portable_state.hpp"
#include "cli/engine_run.hpp"
#include "support/fake_java.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;
using namespace velmora::testing::portable;

// Holds what one engine run left behind. The exit code starts at -1, so a run that was never made
// cannot pass for a success.
struct Ran {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Each test runs twice over: the outer process starts itself again in private namespaces, and the
// inner one does the work. The certificate authority and the services are pointers because they
// are created in the inner process alone.
class PortableEngine : public ::testing::Test {
 protected:
  // The steps depend on each other: the certificate authority comes first, then the two files that
  // go over the system ones, then the mounts, and last the server that clients reach through them.
  void SetUp() override {
    if (!inside_private_network()) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root for its private network";
      rerun_in_private_network();
      // Returning from SetUp does not stop googletest from running the test body. Each body
      // therefore tests this flag first and leaves; without that it would use null pointers in the
      // outer process.
      skip_body = true;
      return;
    }
    ca = std::make_unique<TestCa>();
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& host : kServedHosts) hosts += "127.0.0.1 " + host + "\n";
    write_file(ca->dir / "hosts", hosts);
    // The system bundle has to be read before the mount below covers it. Keeping its certificates
    // and adding the test one leaves the usual trust intact.
    write_file(ca->dir / "bundle.pem", read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(ca->ca_cert));
    // The paths are quoted for the shell, and "&&" makes a failed first mount fail the whole
    // command, so the assertion sees either error.
    const std::string mounts = "mount --bind '" + (ca->dir / "hosts").string() + "' /etc/hosts && mount --bind '" +
                               (ca->dir / "bundle.pem").string() + "' /etc/ssl/certs/ca-certificates.crt";
    ASSERT_EQ(std::system(mounts.c_str()), 0);
    // The allowlisted URLs name no port, so the fake has to listen on 443, the HTTPS default.
    services = std::make_unique<FakeServices>(*ca, 443);
  }

  // The engine with HOME the test's and the given "NAME=VALUE" variables; its output goes to
  // files, so a server it starts does not hold the run open.
  Ran engine(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    EngineOptions options;
    options.env["HOME"] = home.path().string();
    // Splits at the first "=", so a value may contain more of them: "A=b=c" sets A to "b=c". Each
    // entry needs at least one.
    for (const std::string& entry : env) options.env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    const EngineRun ran = run_engine(args, options);
    return {ran.exit_status, ran.out, ran.err};
  }

  // Points at the allowlist file that allow() writes, so allow() has to run before the engine is
  // started with these arguments.
  std::vector<std::string> install_args(const std::string& id, bool dry_run = false) {
    std::vector<std::string> args = {"install-portable-toolchain", "--artifact-id", id,
                                     "--allowlist", (home / "allowlist.json").string()};
    if (dry_run) args.push_back("--dry-run");
    return args;
  }

  // Replaces the whole file, so a test that calls it in a loop has just the latest artifacts
  // listed. The comma goes before each entry except the first.
  void allow(const std::vector<PortableRuntimeArtifact>& artifacts) {
    std::string text = "{\"artifacts\":[";
    for (std::size_t i = 0; i < artifacts.size(); ++i) text += (i ? "," : "") + to_json_text(artifacts[i], false);
    write_file(home / "allowlist.json", text + "]}");
  }

  // Follows the HOME given to the engine. The space in the folder name is wanted, as it tests the
  // quoting of paths.
  fs::path install_root() const { return home / "Library/Application Support/Velmora/portable-toolchains"; }

  bool skip_body = false;
  // The order of these members matters at the end: services is destroyed before ca, and home,
  // which the engine wrote to, goes last.
  TempDir home;
  std::unique_ptr<TestCa> ca;
  std::unique_ptr<FakeServices> services;
};

TEST_F(PortableEngine, InstallsAnAllowlistedRuntimeEndToEnd) {
  if (skip_body) return;
  // curl trusts the fake here as the real host.
  write_file(services->dir / "hello", "hello");
  services->serve("/hello 200 body=" + (services->dir / "hello").string() + "\n");
  // Tests the host names, the certificate bundle and the server without the engine, so a fault in
  // the setup shows up here first. With -f, curl also fails on an HTTP error status.
  EXPECT_EQ(std::system("curl -sf https://github.com/hello >/dev/null"), 0);

  const std::string archive = make_archive(jdk_entries());
  write_file(services->dir / "jdk.tar.gz", archive);
  // The listed URL redirects to the release asset host with a query string, which a listed URL
  // itself may not have but a download target on that host may.
  services->serve("/adoptium/jdk.tar.gz 302 location=https://release-assets.githubusercontent.com/asset?sig=1\n"
                  "/asset 200 body=" + (services->dir / "jdk.tar.gz").string() + "\n");
  auto artifact = artifact_for(archive, "https://github.com/adoptium/jdk.tar.gz", "temurin-21-x86_64");
  allow({artifact});

  // A dry run prints the plan and must leave the disk alone; the missing Library folder below
  // shows that not even the parent directories were made.
  const Ran dry = engine(install_args(artifact.id, true));
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find(R"("checksum_kind":"sha512")"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(R"("max_bytes":734003200)"), std::string::npos);
  EXPECT_NE(dry.out.find("activate by atomic rename into app-owned portable runtime directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "Library"));

  const Ran installed = engine(install_args(artifact.id), {"VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON=1"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_NE(installed.out.find(R"("message":"portable runtime installed")"), std::string::npos) << installed.out;
  EXPECT_NE(installed.out.find("\"runtime_candidate\""), std::string::npos);
  std::vector<std::string> phases;
  // Collects the phases from the progress lines on the error stream. Adding 9 skips the characters
  // of "phase":" so that the name starts there and runs to the next quote. Repeats in a row are
  // merged, because a download may report more than once. Moving `at` past the prefix lets the
  // next search find the following line.
  for (std::size_t at = 0; (at = installed.err.find(std::string(kPortableRuntimeProgressPrefix), at)) != std::string::npos;) {
    const auto phase = installed.err.find("\"phase\":\"", at) + 9;
    const std::string name = installed.err.substr(phase, installed.err.find('"', phase) - phase);
    if (phases.empty() || phases.back() != name) phases.push_back(name);
    at = phase;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "staging", "activating", "installed"}))
      << installed.err;
  EXPECT_NE(services->requests().find("host=release-assets.githubusercontent.com"), std::string::npos);
  EXPECT_TRUE(fs::exists(install_root() / artifact.id / std::string(kPortableInstallMetadataFileName)));
  // is_empty throws for a path that does not exist, so this expects the staging directory to
  // remain after the install, with nothing in it.
  EXPECT_TRUE(fs::is_empty(install_root() / ".staging"));

  const std::string before = services->requests();
  const Ran again = engine(install_args(artifact.id));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("portable runtime is already installed"), std::string::npos);
  // An equal log means that the second install did not ask for even the redirect.
  EXPECT_EQ(services->requests(), before);

  // Status must look at the installed files and not just repeat the recorded success: without
  // bin/java it reports failed, though the command itself still exits with 0.
  fs::remove(install_root() / artifact.id / "bin/java");
  const Ran status = engine({"portable-toolchain-status", "--artifact-id", artifact.id});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find(R"("phase":"failed")"), std::string::npos) << status.out;
}

TEST_F(PortableEngine, RefusedDownloadsFailWithTheirTextAndNoInstallPath) {
  if (skip_body) return;
  const std::string good = make_archive(jdk_entries());
  std::string tampered = good;
  // Flipping one bit keeps the length the same, so the size check cannot catch this and the digest
  // has to.
  tampered[tampered.size() / 3] ^= 1;
  std::vector<Entry> linked = jdk_entries();
  // The bad entry comes after a complete runtime, so the archive would look usable if extraction
  // stopped checking early.
  linked.push_back({"jdk-21.0.5+11/lib", Entry::symlink, "/etc"});
  std::vector<Entry> escaping = jdk_entries();
  escaping.push_back({"../evil", Entry::file, "x"});
  write_file(services->dir / "good", good);
  write_file(services->dir / "tampered", tampered);
  write_file(services->dir / "linked", make_archive(linked));
  write_file(services->dir / "escaping", make_archive(escaping));
  write_file(services->dir / "big", std::string(2048, 'x'));
  const std::string d = services->dir.path().string();
  services->serve("/tampered 200 body=" + d + "/tampered\n/linked 200 body=" + d + "/linked\n/escaping 200 body=" + d +
                  "/escaping\n/foreign 302 location=https://evil.example/good\n/plain 302 location=http://github.com/good\n"
                  "/big 200 body=" + d + "/big\n");
  // `path` names the route and, with a prefix, the artifact id; `digest_of` names the file whose
  // digest is listed. For linked, escaping and big it is the served file itself, so the digest is
  // right and another check must refuse. For tampered it is the good archive, which causes the
  // mismatch.
  struct Case {
    std::string path;
    std::string digest_of;
    std::string expected;
    std::optional<std::uint64_t> max_bytes;
  };
  const std::vector<Case> cases = {
      {"tampered", "good", "downloaded runtime sha512 mismatch", {}},
      {"linked", "linked", "portable runtime archive contains a link entry", {}},
      {"escaping", "escaping", "archive path `../evil` escapes the staging directory", {}},
      {"foreign", "good", "runtime artifact host `evil.example` is not allowlisted", {}},
      {"plain", "good", "runtime artifact URL must use HTTPS", {}},
      {"big", "big", "runtime artifact is 2048 bytes, above the 1024 byte limit", 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A separate id for each case keeps the status and directory of one failure from being taken
    // for those of the next.
    auto artifact = artifact_for(read_file(services->dir / c.digest_of), "https://github.com/" + c.path, "rt-" + c.path);
    // An empty value leaves the general limit in force; big sets 1024, so its 2048 bytes are
    // refused for size.
    artifact.max_bytes = c.max_bytes;
    allow({artifact});
    const Ran ran = engine(install_args(artifact.id));
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_NE(ran.err.find(c.expected), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
    const Ran status = engine({"portable-toolchain-status", "--artifact-id", artifact.id});
    EXPECT_NE(status.out.find(R"("phase":"failed")"), std::string::npos) << status.out;
    // A failed install has to keep its recorded status but must not leave a directory under the
    // name of the runtime.
    EXPECT_FALSE(fs::exists(install_root() / artifact.id));
  }
}

TEST_F(PortableEngine, ACancelFromAnotherProcessEndsAStalledInstall) {
  if (skip_body) return;
  const std::string archive = make_archive(jdk_entries());
  write_file(services->dir / "jdk.tar.gz", archive);
  services->serve("/stall 200 stall=64 body=" + (services->dir / "jdk.tar.gz").string() + "\n");
  const auto artifact = artifact_for(archive, "https://github.com/stall", "stalled");
  allow({artifact});
  Ran install;
  std::chrono::steady_clock::time_point ended;
  // The install blocks until it is cancelled, so it runs on its own thread. That thread writes
  // `install` and `ended` by reference, and the test reads them after join(), which makes the
  // access free of a race.
  std::thread runner([&] {
    install = engine(install_args(artifact.id));
    ended = std::chrono::steady_clock::now();
  });
  // Waits for the request to appear in the log, so the cancel cannot come before the install has
  // begun its download.
  ASSERT_TRUE(eventually([&] { return services->requests().find("/stall") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken before the cancel command starts, so the two seconds cover the start of that process as
  // well as the reaction of the install.
  const auto asked = std::chrono::steady_clock::now();
  const Ran cancel = engine({"cancel-portable-toolchain-install", "--artifact-id", artifact.id});
  runner.join();
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_LT(ended - asked, std::chrono::seconds(2));
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_NE(install.err.find("portable runtime install was cancelled"), std::string::npos) << install.err;
  const Ran status = engine({"portable-toolchain-status", "--artifact-id", artifact.id});
  // Cancelling has a phase of its own, so it can be told apart from a failed download, although
  // the install exits with 1 in both cases.
  EXPECT_NE(status.out.find(R"("phase":"cancelled")"), std::string::npos) << status.out;
}

// A Zedorizid project whose server Application asks for the Java named "temurin-21", which no
// JDK table names and no installed runtime is: the start must provision it.
struct ServerProject {
  TempDir dir;
  // Canonical form removes links from the temporary path, so the project root has one spelling. It
  // is built from dir and has to stay declared after it.
  fs::path root = fs::canonical(dir.path()) / "pc";
  std::uint16_t gw_port = 0;

  ServerProject() {
    // Repeats until the port is even and above 2, so that gw_port - 1, used below as the stop
    // port, is a valid port too. For example, 40002 gives 40001.
    for (;;) {
      gw_port = free_loopback_port_pair();
      if (gw_port > 2 && gw_port % 2 == 0) break;
    }
    write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    write_file_creating_parents(root / ".idea/modules.xml",
                                R"(<project version="4"><component name="ProjectModuleManager"><modules>)"
                                R"(<module fileurl="file://$PROJECT_DIR$/modules/configuration/configuration.iml" )"
                                R"(filepath="$PROJECT_DIR$/modules/configuration/configuration.iml"/>)"
                                R"(</modules></component></project>)");
    // The output URL is relative to the module directory, so it resolves to the out/classes folder
    // in which the next step puts the main class.
    write_file(root / "modules/configuration/configuration.iml",
               R"(<module type="JAVA_MODULE" version="4"><component name="NewModuleRootManager">)"
               R"(<output url="file://$MODULE_DIR$/out/classes"/><orderEntry type="sourceFolder"/>)"
               R"(</component></module>)");
    // The class file is empty and no real Java could load it; what matters is that it exists under
    // the module output.
    write_file_creating_parents(
        root / "modules/configuration/out/classes/com/zedorizid/commons/jetty/GWServerJettyServerMain.class", "");
    // The port appears here in the VM options, and server_pid later searches for the same
    // -Dgw.port text to find the process.
    write_file(root / ".idea/workspace.xml",
               R"(<project version="4"><component name="RunManager">)"
               R"(<configuration name="Server" type="Application" factoryName="Application">)"
               R"(<option name="MAIN_CLASS_NAME" value=")" + kServerMain + R"("/>)"
               R"(<module name="configuration"/>)"
               R"(<option name="VM_PARAMETERS" value="-Xmx512m -Dgw.port=)" + std::to_string(gw_port) +
                   R"( -DSTOP.PORT=)" + std::to_string(gw_port - 1) + R"( -Dgw.pc.env=local"/>)"
               R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
               R"(<option name="ALTERNATIVE_JRE_PATH" value="temurin-21"/>)"
               R"(<envs><env name="FAKE_SERVER" value="ready"/></envs><method v="2"></method>)"
               R"(</configuration></component></project>)");
    // A short poll interval lets a start be noticed quickly, while the 20 second limit ends a
    // start that never becomes ready.
    write_file(dir / "pc.toml", "[monitoring]\nenabled = true\npoll_interval_ms = 50\nstartup_timeout_seconds = 20\n");
  }

  std::vector<std::string> dispatch(const std::string& command) const {
    return {"--config", (dir / "pc.toml").string(), "dispatch", command, "--project-root", root.string()};
  }
};

// A /proc file's bytes, or those read before an error: the file of a process that ends meanwhile
// fails its read (read_file would throw).
std::string read_proc_text(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  // Reads until the end or an error, because files under /proc do not report their real size in
  // advance.
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

// The live server of `gw_port`, started by the engine (its direct launch marker on the line).
std::optional<int> server_pid(std::uint16_t gw_port) {
  // Arguments in cmdline are separated by NUL bytes. The search works across them because the text
  // is held in a std::string with its length.
  const std::string needle = "-Dgw.port=" + std::to_string(gw_port);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories have purely numeric names; skipping the rest also means that stoi below
    // gets digits alone.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_proc_text(entry.path() / "cmdline");
    if (cmdline.find(needle) == std::string::npos ||
        cmdline.find("-Dvelmora.launch.direct=true") == std::string::npos) {
      continue;
    }
    const std::string stat = read_proc_text(entry.path() / "stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) continue;  // gone, or exited and unreaped
    return std::stoi(name);
  }
  return std::nullopt;
}

// The program a process was started as (its first argument).
std::string program_of(int pid) {
  const std::string cmdline = read_proc_text("/proc/" + std::to_string(pid) + "/cmdline");
  // The first argument ends at the first NUL, so a path with spaces stays whole. For a process
  // that is gone the text is empty, and so is the result.
  return cmdline.substr(0, cmdline.find('\0'));
}

TEST_F(PortableEngine, AServerStartNeedingJava21DownloadsTheAutomaticRuntimeOnceAndStartsFromIt) {
  // Starts twice with a stop between, and compares the request log and the program path to show
  // one download and two starts from it.
  if (skip_body) return;
  // No installed runtime may answer for Java 21.
  ASSERT_EQ(std::system("mount -t tmpfs tmpfs /usr/lib/jvm"), 0);
  const std::string archive = make_archive(jdk_entries());
  write_file(services->dir / "jdk.tar.gz", archive);
  write_file(services->dir / "assets.json",
             R"([{"binary":{"package":{"link":"https://github.com/temurin21.tar.gz","checksum":")" +
                 digest::sha256_hex(archive) + R"("}}}])");
  services->serve("/v3/assets/feature_releases/21/ga 200 body=" + (services->dir / "assets.json").string() +
                  "\n/temurin21.tar.gz 200 body=" + (services->dir / "jdk.tar.gz").string() + "\n");
  ServerProject project;
  // A failed expectation leaves no server behind (it would hold this private network open).
  struct Reaper {
    std::uint16_t port;
    ~Reaper() {
      if (const auto pid = server_pid(port)) ::kill(*pid, SIGKILL);
    }
  } reaper{project.gw_port};

  const Ran refused = engine(project.dispatch("start-server"), {"VELMORA_AUTO_PORTABLE_RUNTIME=off"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("automatic portable Java 21 provisioning is disabled by local runtime policy"),
            std::string::npos)
      << refused.err;
  // The refusal has to come before any contact: not even the Adoptium query may have been sent.
  EXPECT_EQ(services->requests(), "");
  EXPECT_FALSE(server_pid(project.gw_port));

  // The java lies under "Application Support": a folder with a space in its name.
  const fs::path java = install_root() / "temurin-21-x86_64/bin/java";
  const Ran started = engine(project.dispatch("start-server"));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // Kept for the second start, whose log must be equal to it.
  const std::string requests = services->requests();
  EXPECT_NE(requests.find("/v3/assets/feature_releases/21/ga"), std::string::npos) << requests;
  EXPECT_NE(requests.find("/temurin21.tar.gz"), std::string::npos) << requests;
  auto pid = server_pid(project.gw_port);
  ASSERT_TRUE(pid);
  // Compares the whole path, space included, so a launch that split the path or chose another Java
  // would fail here.
  EXPECT_EQ(program_of(*pid), java.string());
  const Ran stopped = engine(project.dispatch("stop-server"));
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  // A stop has to have ended the process by the time the command returns, since this check does
  // not wait.
  EXPECT_FALSE(server_pid(project.gw_port));

  const Ran again = engine(project.dispatch("start-server"));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The runtime installed by the first start must serve this one, without a new query or download.
  EXPECT_EQ(services->requests(), requests);
  // Looked up afresh, because the second start is a new process with its own id.
  pid = server_pid(project.gw_port);
  ASSERT_TRUE(pid);
  EXPECT_EQ(program_of(*pid), java.string());
  const Ran stopped_again = engine(project.dispatch("stop-server"));
  ASSERT_EQ(stopped_again.exit_code, 0) << stopped_again.err;
  EXPECT_FALSE(server_pid(project.gw_port));
}

}  // namespace
}  // namespace velmora::ide_runtime
