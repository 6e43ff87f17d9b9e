/*
 * Tests the proof that must succeed before a configured server may be shut down: the pid, its
 * process instance, its project and its stop port all have to be shown from the live process. Fake
 * server JVMs are started with chosen arguments, their instance identity is read while they run,
 * and the capability is then asked for with that identity. There are three outcomes: a capability,
 * a plain absence when the process is gone or is no such server, and an error when a server is
 * there but cannot be proven. The last tests cover what changes over time, namely an argfile
 * touched after the start and a pid taken over by a new process.
 */
#include "process_scan/server_shutdown.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "logs/app_owned_log.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/server_jvm_arguments.hpp"
#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Capability = ExactConfiguredServerShutdownCapability;

const std::string kMain(kZedorizidServerMainClass);
// Sixty-four characters make a usable stop key in these tests; the same key cut to 63 yields no
// credential.
const std::string kKey(64, 'c');
const std::string kLaunch = "00112233445566778899aabbccddeeff";

// Must be called while the process is alive, since the identity is read from the running process.
std::string instance_of(pid_t pid) {
  auto id = current_process_instance_id(pid);
  return id.value_or("");
}

Result<std::optional<Capability>> prove(const fs::path& root, pid_t pid, std::string_view expected) {
  return find_exact_configured_server_shutdown_capability(root, "Server", static_cast<std::uint32_t>(pid), expected);
}

// Folds the three outcomes into one string, so a single comparison pins either the exact error
// text or which kind of success it was.
std::string refusal(const Result<std::optional<Capability>>& result) {
  if (result) return result->has_value() ? "<capability>" : "<absent>";
  return result.error().text();
}

class ServerShutdown : public ::testing::Test {
 protected:
  testing::FakeJdk jdk;
  fs::path root = jdk.project("project");
  fs::path link = jdk.base() / "link";

  void SetUp() override { fs::create_directory_symlink(root, link); }

  // A fake server JVM whose arguments have been exec'ed when this returns.
  std::unique_ptr<testing::ReportingChild> server(Args jvm, Args tail = {}) {
    jvm.push_back(kMain);
    jvm.insert(jvm.end(), tail.begin(), tail.end());
    return std::make_unique<testing::ReportingChild>(testing::java_argv(jdk, std::move(jvm)), Args{});
  }
};

TEST_F(ServerShutdown, ProvesTheExactServerItsPortsAndCredential) {
  // The project named through a link, application arguments after the class ignored.
  auto proven = server(
      {"-Xmx64m", "-Dgw.port=8080", "-DSTOP.PORT=8079", "-Dgw.devroot.dir=" + link.string(), "-DSTOP.KEY=" + kKey},
      {"-DSTOP.KEY=" + kKey});
  // With no STOP.PORT on the command line the stop port is derived as gw.port minus 1, here 8079.
  auto no_stop_port = server({"-Dgw.port=8080", "-Dgw.devroot.dir=" + root.string()});
  // A malformed key costs the credential but not the capability: the server is still proven, just
  // without a way to authenticate the stop.
  auto bad_key = server({"-Dgw.port=8080", "-Dgw.devroot.dir=" + root.string(), "-DSTOP.KEY=" + kKey.substr(1)});
  // The log path is built from the canonical root and the launch id, and the server must carry
  // this same path for its launch binding to be recognised.
  const fs::path log = logs::app_owned_server_log_file_for_launch(fs::canonical(root), "Server", kLaunch);
  // This server has no devroot argument at all. The direct-launch marker, the launch id and the
  // log file together tie it to the project.
  auto direct = server({"-Dgw.port=8080", "-Dvelmora.launch.direct=true", "-Dvelmora.launch.id=" + kLaunch,
                        "-Dvelmora.launch.output.file=" + log.string()});

  // Asked for through the link, so the roots have to be compared as resolved directories and not
  // as text.
  auto got = prove(link, proven->pid(), instance_of(proven->pid()));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  // Compares the whole capability. The second STOP.KEY, placed after the main class, does not
  // count as a duplicate.
  EXPECT_EQ(**got, (Capability{instance_of(proven->pid()), StopKeyCredential{kKey},
                               static_cast<std::uint32_t>(proven->pid()), 8079}));

  got = prove(root, no_stop_port->pid(), instance_of(no_stop_port->pid()));
  ASSERT_TRUE(got && got->has_value()) << refusal(got);
  EXPECT_EQ((*got)->stop_port, 8079);
  EXPECT_FALSE((*got)->stop_credential);

  got = prove(root, bad_key->pid(), instance_of(bad_key->pid()));
  ASSERT_TRUE(got && got->has_value()) << refusal(got);
  EXPECT_FALSE((*got)->stop_credential);

  got = prove(link, direct->pid(), instance_of(direct->pid()));
  ASSERT_TRUE(got && got->has_value()) << refusal(got);
  // A direct launch is authenticated by its own log and launch id in place of a stop key.
  EXPECT_EQ((*got)->stop_credential, ExactServerStopCredential(AppOwnedLaunchLogCredential{kLaunch, log}));
}

TEST_F(ServerShutdown, RefusesWhatItCannotProve) {
  const std::string devroot = "-Dgw.devroot.dir=" + root.string();
  const fs::path other = jdk.project("other");
  struct Case {
    Args jvm;
    std::string why;  // after "exact shutdown capability rejected configured server pid {}: "
  };
  // A STOP.PORT of 9000 is readable but differs from the expected 8079, so drift that the port
  // reader lets through is refused at this point. The devroot has to appear exactly once, with a
  // value, and identify the selected project: a repeated one is refused even when both copies
  // agree, and so is the relative path "project".
  const Case cases[] = {
      {{"-Dgw.port=8080", "-DSTOP.PORT=9000", devroot}, "live STOP.PORT differs from gw.port - 1"},
      {{"-Dgw.port=1", devroot}, "`gw.port` does not have a positive adjacent STOP.PORT"},
      {{"-Dgw.port=8080", "-DSTOP.PORT", devroot}, "duplicate or invalid exact JVM `STOP.PORT`"},
      {{"-Dgw.port=8080", "-Dgw.devroot.dir=project"}, "live project identity does not identify the selected project"},
      {{"-Dgw.port=8080", devroot, "-Dgw.devroot.dir=" + other.string()},
       "live project identity does not identify the selected project"},
      {{"-Dgw.port=8080", devroot, devroot}, "live project identity does not identify the selected project"},
      {{"-Dgw.port=8080", "-Dgw.devroot.dir=" + other.string()},
       "live project identity does not identify the selected project"},
      {{"-Dgw.port=8080", "-Dgw.devroot.dir"}, "live project identity does not identify the selected project"},
      // Launched directly, but the launch binding is missing.
      {{"-Dgw.port=8080", "-Dvelmora.launch.direct=true"},
       "live project identity does not identify the selected project"},
  };
  std::vector<std::unique_ptr<testing::ReportingChild>> servers;
  // The servers all run before the first proof, so each refusal also shows that the pid picks the
  // right one among several.
  for (const Case& c : cases) servers.push_back(server(c.jvm));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const pid_t pid = servers[i]->pid();
    EXPECT_EQ(refusal(prove(root, pid, instance_of(pid))),
              fmt::format("exact shutdown capability rejected configured server pid {}: {}", pid, cases[i].why))
        << ::testing::PrintToString(cases[i].jvm);
  }

  // Failures of the credential and of the direct-launch marker pass through unchanged.
  auto two_keys = server({"-Dgw.port=8080", devroot, "-DSTOP.KEY=" + kKey, "-DSTOP.KEY=" + kKey});
  EXPECT_EQ(refusal(prove(root, two_keys->pid(), instance_of(two_keys->pid()))),
            "exact shutdown capability rejected duplicate live STOP.KEY arguments");
  auto two_markers = server({"-Dgw.port=8080", "-Dvelmora.launch.direct=true", "-Dvelmora.launch.direct=true"});
  EXPECT_EQ(refusal(prove(root, two_markers->pid(), instance_of(two_markers->pid()))),
            "exact shutdown capability rejected ambiguous app-owned direct launch marker");

  // A project root that does not exist cannot be compared.
  auto fine = server({"-Dgw.port=8080", devroot});
  // The server itself would be provable. The failure comes from resolving the requested root, and
  // it surfaces as an I/O error instead of an absence.
  const auto missing = prove(jdk.base() / "missing", fine->pid(), instance_of(fine->pid()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<VelmoraError::Io>()) << missing.error().text();
}

TEST_F(ServerShutdown, NotAServerOrNotRunningIsAbsent) {
  // Absence is a success with an empty optional. A foreign main class or a -jar launch is
  // therefore not reported as a refused server, even with a gw.port present.
  auto other_class = testing::ReportingChild(testing::java_argv(jdk, {"-Dgw.port=8080", "com.example.Main"}), {});
  EXPECT_EQ(refusal(prove(root, other_class.pid(), instance_of(other_class.pid()))), "<absent>");
  auto jar = testing::ReportingChild(testing::java_argv(jdk, {"-Dgw.port=8080", "-jar", "server.jar"}), {});
  EXPECT_EQ(refusal(prove(root, jar.pid(), instance_of(jar.pid()))), "<absent>");

  auto gone = server({"-Dgw.port=8080", "-Dgw.devroot.dir=" + root.string()});
  const pid_t pid = gone->pid();
  // The identity has to be taken before the process ends; afterwards there would be nothing left
  // to read it from.
  const std::string id = instance_of(pid);
  gone->end();
  EXPECT_EQ(refusal(prove(root, pid, id)), "<absent>");
}

TEST_F(ServerShutdown, IdentityMustBeStableAndTheExpectedOne) {
  auto live = server({"-Dgw.port=8080", "-Dgw.devroot.dir=" + root.string()});
  // Everything else about this server can be proven, so the refusal comes from the mismatch
  // between the expected and the live identity alone.
  EXPECT_EQ(refusal(prove(root, live->pid(), std::string(64, '0'))),
            fmt::format("exact shutdown capability rejected configured server pid {} because its process instance "
                        "changed",
                        live->pid()));
  // Without a gw.port the row is not one whose identity the observation keeps.
  auto unnamed = server({"-Dgw.devroot.dir=" + root.string()});
  EXPECT_EQ(refusal(prove(root, unnamed->pid(), instance_of(unnamed->pid()))),
            fmt::format("exact shutdown capability for configured server pid {} has no stable process identity",
                        unnamed->pid()));
}

TEST_F(ServerShutdown, ArgfileNewerThanTheServerIsAmbiguous) {
  const fs::path argfile = jdk.base() / "server.args";
  // The project and the main class stand only in the argfile, so nothing can be proven unless it
  // is read and expanded.
  testing::write_file(argfile, "-Dgw.devroot.dir=" + root.string() + "\n" + kMain + "\n", 0600);
  // Start times have clock-tick resolution (the earliest possible start is the tick's
  // beginning): a file written in the same tick as the start would count as newer.
  const timespec earlier[2] = {{0, UTIME_NOW}, {::time(nullptr) - 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, argfile.c_str(), earlier, 0), 0);
  // gw.port on the command line itself: only such a row gets a stable identity.
  auto before = testing::ReportingChild(testing::java_argv(jdk, {"-Dgw.port=8080", "@" + argfile.string()}), {});
  auto got = prove(root, before.pid(), instance_of(before.pid()));
  ASSERT_TRUE(got && got->has_value()) << refusal(got);
  EXPECT_EQ((*got)->stop_port, 8079);

  // Touched after the start: what is read now may not be what the server read.
  const timespec later[2] = {{0, UTIME_NOW}, {::time(nullptr) + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, argfile.c_str(), later, 0), 0);
  EXPECT_EQ(refusal(prove(root, before.pid(), instance_of(before.pid()))),
            fmt::format("exact shutdown capability is ambiguous for configured server pid {}: a relevant Java @argfile "
                        "is newer than the earliest possible process start",
                        before.pid()));
}

// Starts `argv` on exactly `pid` (clone3 with set_tid, root only); the child's pid or -errno.
pid_t start_on_pid(pid_t pid, const Args& argv, int* pidfd) {
  // The pointers refer into `argv`, which has to outlive the call. They are prepared before the
  // clone so that the child need not allocate memory between clone and exec.
  std::vector<char*> pointers;
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  // Zero-initialised, so that no unused field asks the kernel for anything. Without CLONE_VM the
  // child runs on a copy of the parent's memory, as after a fork, and needs no stack of its own.
  clone_args args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  args.exit_signal = SIGCHLD;
  // Points to an array of wanted pids, here with one entry, which applies to the innermost pid
  // namespace. The kernel answers EEXIST when that pid is already in use.
  args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  args.set_tid_size = 1;
  const long got = ::syscall(SYS_clone3, &args, sizeof args);
  if (got < 0) return -errno;
  // The child keeps to plain system calls until exec, since the raw clone bypasses the C library's
  // own fork handling. If exec fails it leaves through _exit, so it never runs the test's cleanup.
  if (got == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  return static_cast<pid_t>(got);
}

// A server replaced on its pid makes every observation of the whole table taken meanwhile
// refuse the table, so the replacement happens where only this test's processes exist.
TEST_F(ServerShutdown, AServerOnAReusedPidIsANewInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "forcing pid reuse needs root";
  // The outer run hands the work to a second run inside a private namespace and returns; the steps
  // below run in that inner one.
  if (!testing::inside_private_pid_namespace()) {
    testing::rerun_in_private_pid_namespace();
    return;
  }
  const Args jvm = testing::java_argv(jdk, {"-Dgw.port=8080", "-Dgw.devroot.dir=" + root.string(), kMain});
  // Another process may grab the pid between the end of the first server and the clone. That shows
  // up as EEXIST and is worth a new attempt; any other error fails the test.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto first = std::make_unique<testing::ReportingChild>(jvm, Args{});
    const pid_t pid = first->pid();
    // Saved while the first server lives, because this is the stale identity that must be refused
    // later.
    const std::string old_id = instance_of(pid);
    // Start stamps have clock-tick resolution: let the successor start in a later tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first->end();
    int pidfd = -1;
    const pid_t successor = start_on_pid(pid, jvm, &pidfd);
    if (successor == -EEXIST) continue;
    ASSERT_EQ(successor, pid) << "clone3 failed: " << -successor;
    // Until its exec the successor still shows the arguments of the test process, so asking
    // earlier would examine the wrong command line.
    ASSERT_TRUE(testing::eventually([&] { return exact_process_arguments(pid) == jvm; }));
    // The same pid with the same arguments is asked about twice, once with the old identity and
    // once with the new. Only the identity can make the answers differ. Both are taken while the
    // successor runs and judged after it has been killed and reaped.
    const auto refused = prove(root, pid, old_id);
    const auto proven = prove(root, pid, instance_of(pid));
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    // Signalling and waiting go through the pidfd, which stays bound to this one process even if
    // its number is reused.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    ::close(pidfd);
    EXPECT_EQ(refusal(refused),
              fmt::format("exact shutdown capability rejected configured server pid {} because its process instance "
                          "changed",
                          pid));
    EXPECT_EQ(refusal(proven), "<capability>");
    return;
  }
  // Reached only when every attempt met an occupied pid. That says nothing about the code under
  // test, hence a skip and not a failure.
  GTEST_SKIP() << "the freed pid was taken by another process every time";
}

}  // namespace
}  // namespace velmora::process_scan
