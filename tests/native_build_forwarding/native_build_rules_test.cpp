// The pure rules of a native Studio build: the admission guards, the compiler-binding decision,
// the lsof owner reading, the failure fence and the scoped out-of-memory reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "native_build_forwarding/compiler_proof.hpp"
#include "native_build_forwarding/endpoint_transport.hpp"
#include "native_build_forwarding/prepared_build.hpp"
#include "native_build_forwarding/settlement.hpp"
#include "native_build_forwarding/studio_proofs.hpp"
#include "platform/tcp_connection_owner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::native_build_forwarding {
namespace {

namespace fs = std::filesystem;
using build_memory_tuning::BuildMemoryFailureKind;

// The steps share one marker file and one flag, so their order matters: the admission is open,
// then cancelled by the marker, then open again, then used up by a delivery.
TEST(NativeBuildRules, AdmissionGuardsAndTheDeliveryFlag) {
  testing::TempDir dir;
  const fs::path marker = dir / "cancel";
  const NativePreForwardAdmission open{marker, rt::Clock::now() + std::chrono::hours(1)};
  EXPECT_TRUE(ensure_native_pre_forward_admission_active(NativePreForwardAdmission{}));
  // The deadline is read just before the call, so the check sees the same instant or a later one.
  // A deadline equal to the current time must therefore already count as expired.
  EXPECT_EQ(ensure_native_pre_forward_admission_active(std::nullopt, rt::Clock::now()).error().text(),
            "Native Studio Build foreground admission deadline expired before request forwarding");
  // A check's own error passes unchanged; a marker made during the check fails the second look.
  EXPECT_EQ(run_native_pre_forward_boundary(open, [] { return Status(VelmoraError::message("own")); }).error().text(),
            "own");
  const Status cancelled = run_native_pre_forward_boundary(open, [&] {
    testing::write_file(marker, "");
    return ok();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<VelmoraError::BuildCancelled>());
  // A refused start must leave the shared flag false. Otherwise the next start, made once the
  // marker is gone, would be taken for a second delivery.
  const DeliveryStartedFlag flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(begin_native_ide_script_delivery(open, flag).error().is<VelmoraError::BuildCancelled>());
  EXPECT_FALSE(flag->load());
  fs::remove(marker);
  // The same admission object opens again when the file is gone: cancellation is looked up at each
  // call, not remembered.
  EXPECT_TRUE(begin_native_ide_script_delivery(open, flag));
  // The marker is gone and the deadline is an hour away, so only the flag set by the start above
  // can refuse this one.
  EXPECT_EQ(begin_native_ide_script_delivery(open, flag).error().text(),
            "native Studio ideScript delivery was started more than once");
  EXPECT_TRUE(flag->load());
}

TEST(NativeBuildRules, CompilerBindingDecisions) {
  // The fields are the pid, the process instance and the heap in MiB. This is the compiler known
  // from before the build, against which each found one is compared.
  const NativeStudioJpsCompilerBinding earlier{7, "a", 4096};
  const auto decide = [&](std::optional<NativeStudioJpsCompilerBinding> found, bool replacement, bool terminal) {
    return native_compiler_binding_poll_decision({found}, earlier, 4096, replacement, terminal);
  };
  const auto is_wait = [](const auto& d) { return d && std::holds_alternative<CompilerBindingWait>(*d); };
  const auto is_none = [](const auto& d) { return d && std::holds_alternative<NoCompilerBinding>(*d); };
  const auto bound = [](const auto& d) { return d && std::holds_alternative<NativeStudioJpsCompilerBinding>(*d); };
  // With nothing found, the poll goes on while the build runs and settles for no binding once the
  // build is terminal.
  EXPECT_TRUE(is_wait(decide(std::nullopt, false, false)));
  EXPECT_TRUE(is_none(decide(std::nullopt, false, true)));
  EXPECT_TRUE(bound(decide(earlier, false, false)));           // the compiler is reused
  EXPECT_TRUE(is_wait(decide(earlier, true, false)));          // replaced heap: not this build's
  EXPECT_TRUE(is_none(decide(earlier, true, true)));
  EXPECT_TRUE(bound(decide(NativeStudioJpsCompilerBinding{7, "b", 4096}, true, false)));  // pid reused
  // A different process with an unknown heap is accepted; only a heap that is known and differs
  // from 4096 holds the decision back.
  EXPECT_TRUE(bound(decide(NativeStudioJpsCompilerBinding{8, "c", std::nullopt}, false, false)));
  // A wrong heap is not yet an error while the build runs, as the right compiler may still appear.
  // The same 2048 MiB at the terminal result, below, fails with both sizes in the text.
  EXPECT_TRUE(is_wait(decide(NativeStudioJpsCompilerBinding{8, "c", 2048}, false, false)));
  EXPECT_EQ(decide(NativeStudioJpsCompilerBinding{8, "c", 2048}, false, true).error().text(),
            "native Studio Build reached a terminal result with an exact BuildMain heap of 2048 MiB instead of the "
            "prepared 4096 MiB");
  // Pid 7 and instance "a" make this the earlier process although its heap now reads 2048 instead
  // of 4096. A leftover process with the wrong heap is not this build's, so the terminal answer is
  // no binding rather than the heap error.
  EXPECT_TRUE(is_none(native_compiler_binding_poll_decision({NativeStudioJpsCompilerBinding{7, "a", 2048}}, earlier,
                                                            4096, false, true)));
}

TEST(NativeBuildRules, ReadsTheOneOwnerOfAConnectionFromLsof) {
  const std::string peer = "127.0.0.1:6942";
  const std::string local = "127.0.0.1:51012";
  // In lsof field output a p line opens a process and the n lines after it belong to that process.
  // An owner is returned when a single valid pid holds the row from peer to local: a state suffix
  // or a carriage return does no harm, and pid 100 listed twice is still one owner. Pids 100 and
  // 200 together are ambiguous, a name before its p line has no owner, and the reversed row is the
  // client's own end.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"p100\nf12\nn127.0.0.1:6942->127.0.0.1:51012\n", 100u},
      {"p100\nn127.0.0.1:6942->127.0.0.1:51012 (ESTABLISHED)\r\n", 100u},
      {"p100\nn127.0.0.1:6942->127.0.0.1:51012\np200\nn127.0.0.1:6942->127.0.0.1:51012\n", std::nullopt},
      {"p100\nn127.0.0.1:6942->127.0.0.1:51012\np100\nn127.0.0.1:6942->127.0.0.1:51012\n", 100u},
      {"n127.0.0.1:6942->127.0.0.1:51012\np100\n", std::nullopt},
      {"p0\nn127.0.0.1:6942->127.0.0.1:51012\n", std::nullopt},
      {"p-5\nn127.0.0.1:6942->127.0.0.1:51012\n", std::nullopt},
      {"p100\nn127.0.0.1:51012->127.0.0.1:6942\n", std::nullopt},
  };
  for (const auto& [output, owner] : cases) {
    EXPECT_EQ(parse_macos_lsof_tcp_connection_owner(output, peer, local), owner) << output;
  }
}

TEST(NativeBuildRules, FindsTheEstablishedRowOfAConnection) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1B1E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
      "   1: 0100007F:1B1E 0100007F:C744 01 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
      "   2: 0100007F:C744 0100007F:1B1E 01 00000000:00000000 00:00000000 00000000     0        0 333 1\n";
  const platform::Ipv4Endpoint studio{0x7F000001, 6942};
  const platform::Ipv4Endpoint engine{0x7F000001, 51012};
  // The first endpoint is matched as the local side. Row 0 has the same local endpoint but is only
  // the listener, so the answer is inode 222; swapping the arguments finds the other end of the
  // connection, 333.
  EXPECT_EQ(platform::find_established_tcp_inode(table, studio, engine), 222u);
  EXPECT_EQ(platform::find_established_tcp_inode(table, engine, studio), 333u);
  EXPECT_EQ(platform::find_established_tcp_inode(table, studio, {0x7F000001, 1}), std::nullopt);
}

TEST(NativeBuildRules, PropertyPathsAreWholeWords) {
  const std::string path = "/p/.idea/settings/idea.properties";
  EXPECT_TRUE(command_line_contains_exact_system_property_path("java -Didea.properties.file=" + path + " Main", path));
  EXPECT_TRUE(command_line_contains_exact_system_property_path("java \"-Didea.properties.file=" + path + "\"", path));
  // The path is only the start of the longer name here, so a plain substring search would wrongly
  // match. The quoted form above shows that a closing quote may end the word too.
  EXPECT_FALSE(command_line_contains_exact_system_property_path("java -Didea.properties.file=" + path + ".bak", path));
}

TEST(NativeBuildRules, AForwardedErrorIsUnprovedOnlyWithACancelMarker) {
  const VelmoraError plain = VelmoraError::message("lost");
  EXPECT_EQ(fence_post_forward_native_build_error(false, plain).text(), "lost");
  const VelmoraError fenced = fence_post_forward_native_build_error(true, plain);
  EXPECT_TRUE(fenced.is<VelmoraError::BuildCancellationFailed>());
  EXPECT_EQ(fenced.text(), "IntelliJ native Build did not return a proved terminal result after forwarding: lost");
  // An error that is already a failed cancellation passes through as it is, so the prefix is not
  // added a second time.
  const VelmoraError already = VelmoraError::BuildCancellationFailed{"unsettled"};
  EXPECT_EQ(fence_post_forward_native_build_error(true, already).text(), "unsettled");
}

TEST(NativeBuildRules, ReadsOutOfMemoryFailuresScopedToThisBuild) {
  const auto kind = unique_native_build_memory_failure_kind;
  EXPECT_EQ(kind("java.lang.OutOfMemoryError: Java heap space\n", ""), BuildMemoryFailureKind::HeapSpace);
  EXPECT_EQ(kind("java.lang.OutOfMemoryError: Java heap space\n", "java.lang.OutOfMemoryError: Java heap space"),
            BuildMemoryFailureKind::HeapSpace);
  // Two different kinds leave no unique one, so the answer falls back to the general kind instead
  // of picking either text. The same kind in both texts, as above, counts as one.
  EXPECT_EQ(kind("java.lang.OutOfMemoryError: Java heap space\n", "java.lang.OutOfMemoryError: Metaspace\n"),
            BuildMemoryFailureKind::OtherOutOfMemory);
  EXPECT_EQ(kind("fine\n", "fine\n"), std::nullopt);

  ide_runtime::IdeProjectBuildScriptResult failed;
  failed.completed = true;
  failed.has_errors = true;
  const std::string script = "/tmp/w/build.ij.groovy";
  const auto logs = [&](const std::string& idea, const std::string& build) {
    return std::optional<ide_runtime::NativeBuildLogAppend>({idea, build});
  };
  // The IDE log ties the compilation to this build: the starter line names the script path, and
  // one started and finished pair follows it.
  const std::string idea = "x IdeScriptStarter - " + script +
                           "\nCOMPILATION STARTED (BUILD PROCESS)\nCOMPILATION FINISHED (BUILD PROCESS); errors: 1\n";
  // The heap error sits between the line that opens the project build and the closing statistics
  // line. The later call passes a build log without these two lines and the IDE log twice, and the
  // same error then no longer reads as HeapSpace.
  const std::string build =
      "Building project; isRebuild:false\njava.lang.OutOfMemoryError: Java heap space\nFilePageCache stats: 0\n";
  EXPECT_EQ(classify_terminal_native_build_memory_failure(failed, script, logs(idea, build)),
            BuildMemoryFailureKind::HeapSpace);
  // Another build's heap failure outside the scope is only "some" memory failure.
  EXPECT_EQ(classify_terminal_native_build_memory_failure(
                failed, script, logs(idea + idea, "java.lang.OutOfMemoryError: Java heap space\n")),
            BuildMemoryFailureKind::OtherOutOfMemory);
  // Without log text there is nothing to classify, even for a build that failed.
  EXPECT_EQ(classify_terminal_native_build_memory_failure(failed, script, std::nullopt), std::nullopt);
  ide_runtime::IdeProjectBuildScriptResult clean = failed;
  clean.has_errors = false;
  clean.success = true;
  // The logs still hold the heap error, but a build that succeeded without errors is not given a
  // memory failure.
  EXPECT_EQ(classify_terminal_native_build_memory_failure(clean, script, logs(idea, build)), std::nullopt);
  // With a before-launch task set, the success flags no longer settle the question: the same
  // result and logs now give HeapSpace.
  clean.before_launch_task_id = "Make";
  EXPECT_EQ(classify_terminal_native_build_memory_failure(clean, script, logs(idea, build)),
            BuildMemoryFailureKind::HeapSpace);
}

}  // namespace
}  // namespace velmora::native_build_forwarding

namespace velmora::native_build_forwarding {
namespace {

// A connected pair over a real socket of this process.
struct Connected {
  // A value of -1 marks a descriptor that was not opened, which the destructor skips. A fatal
  // assertion that returns early from the test thus still closes what was opened.
  int listener = -1;
  int client = -1;
  int served = -1;
  ~Connected() {
    for (int fd : {listener, client, served}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(NativeBuildRules, ProvesTheConnectedPeerOfBothEndpoints) {
  testing::TempDir dir;
  // Both ends of each connection live in this process, so its own pid is the right peer and the
  // next number is a certain mismatch.
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  {
    Connected unix_pair;
    unix_pair.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "s").string();
    // Copying at most one byte less than the array leaves the last zero of the cleared structure
    // in place, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(unix_pair.listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(unix_pair.listener, 1);
    unix_pair.client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A Unix connect completes from the listen backlog, so the client already has a peer to prove
    // and no accept is needed here.
    ASSERT_EQ(::connect(unix_pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(require_connected_macos_unix_ide_script_peer(unix_pair.client, self));
    EXPECT_EQ(require_connected_macos_unix_ide_script_peer(unix_pair.client, self + 1).error().text(),
              fmt::format("connected IntelliJ Unix command endpoint PID {} differs from exact Studio process {}", self,
                          self + 1));
  }
  Connected tcp;
  tcp.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp.listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(tcp.listener, 1);
  // The bind left the port at 0 and the kernel chose one. It must be read back into the address
  // before the connect and before the endpoint takes its port from it.
  socklen_t size = sizeof address;
  ::getsockname(tcp.listener, reinterpret_cast<sockaddr*>(&address), &size);
  tcp.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(tcp.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Until the connection is accepted, its server side belongs to no descriptor of the process, and
  // a search for the owning process would find none.
  tcp.served = ::accept4(tcp.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ide_runtime::LegacyIdeScriptEndpoint endpoint;
  endpoint.port = ntohs(address.sin_port);
  endpoint.pid = self;
  EXPECT_TRUE(require_connected_macos_legacy_ide_script_peer(tcp.client, endpoint));
  endpoint.pid = self + 1;
  EXPECT_EQ(require_connected_macos_legacy_ide_script_peer(tcp.client, endpoint).error().text(),
            fmt::format("connected IntelliJ loopback command endpoint is not bound to exact Studio process {}", self + 1));
  // The pid is still the wrong one from the step above, yet the tuple error is expected: the port
  // is compared before the owner is looked up.
  endpoint.port = static_cast<std::uint16_t>(endpoint.port + 1);
  EXPECT_EQ(require_connected_macos_legacy_ide_script_peer(tcp.client, endpoint).error().text(),
            "connected IntelliJ loopback command endpoint does not match the prepared local tuple");
}

}  // namespace
}  // namespace velmora::native_build_forwarding

namespace velmora::native_build_forwarding {
namespace {

TEST(NativeBuildRules, AUnixPeerOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's listener needs root";
  testing::TempDir dir;
  // The child creates its socket here after giving up root, so the directory is opened to other
  // accounts before the fork.
  const fs::path path = dir / "s";
  ::chmod(dir.path().c_str(), 0777);
  // The pipe orders the two processes: the child writes its byte only after listen, so the parent
  // cannot connect too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child leaves through _exit on each path, so it never goes on into the test runner or runs
  // the parent's destructors, which would remove the shared directory.
  if (child == 0) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The group goes first, because a process that has given up root may no longer change it. Both
    // changes come before bind and listen, so that the listener carries the other account.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    ::listen(listener, 1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The expected pid is the child's real one, so the account alone can cause the refusal.
  EXPECT_EQ(require_connected_macos_unix_ide_script_peer(client, static_cast<std::uint32_t>(child)).error().text(),
            "connected IntelliJ Unix command endpoint belongs to another OS account");
  ::close(client);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace velmora::native_build_forwarding
