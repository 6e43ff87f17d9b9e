/*
 * Starts child processes that listen on loopback ports and checks which scan entry gets a
 * ui_port_owner item from annotate_primary_server_processes. The fixture records a process row for
 * each child and, when it can be read, its raw identity under the same pid; annotate hands both
 * over with the entries. A test therefore starts its processes first and builds entries from the
 * returned pids. It may then alter the recorded rows or identities between two annotate calls to
 * show that the live process alone is not enough. The last test feeds fixed text to the lsof
 * output parser and starts nothing.
 */
#include "process_scan/primary_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"
#include "process_scan/instance_id.hpp"
#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

using testing::ReportingChild;

const std::string kMain = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

// A port nothing listens on right now (taken from the kernel, then released).
class PrimaryServer : public ::testing::Test {
 protected:
  // Declared before children so that it is destroyed after them: their argv is built from it.
  testing::FakeJdk jdk;
  std::vector<std::unique_ptr<ReportingChild>> children;
  std::vector<ProcessRow> rows;
  // Raw identity by pid, read just after the start. A pid whose identity could not be read has no
  // element.
  std::map<std::uint32_t, std::string> identities;

  // A server JVM with these ports, listening on `listen` ("" for none).
  std::uint32_t server(std::uint16_t gw_port, std::optional<std::uint16_t> stop_port, const std::string& listen) {
    // The -D options must come before the main class, because java passes whatever follows the
    // class name to the program. In these tests port - 1 is only named as a STOP.PORT; no child is
    // asked to listen on it.
    std::vector<std::string> arguments = {"-Dgw.port=" + std::to_string(gw_port)};
    if (stop_port) arguments.push_back("-DSTOP.PORT=" + std::to_string(*stop_port));
    arguments.push_back(kMain);
    return start(testing::java_argv(jdk, arguments), listen);
  }
  std::uint32_t start(const std::vector<std::string>& argv, const std::string& listen) {
    std::vector<std::string> env;
    // The address travels in the environment, not in argv, so the recorded command of a listening
    // child looks the same as that of a silent one.
    if (!listen.empty()) env.push_back("FAKE_LISTEN=" + listen);
    children.push_back(std::make_unique<ReportingChild>(argv, env));
    const auto pid = static_cast<std::uint32_t>(children.back()->pid());
    ProcessRow row;
    row.pid = pid;
    row.executable = argv.front();
    row.command = fmt::format("{}", fmt::join(argv, " "));
    rows.push_back(row);
    if (auto identity = current_raw_process_identity(static_cast<std::int32_t>(pid)))
      identities.emplace(pid, *identity);
    return pid;
  }
  static ProcessScanEntry entry(std::uint32_t pid, std::uint16_t port) {
    ProcessScanEntry e;
    e.pid = pid;
    e.kind = ProcessScanKind::zedorizid_server;
    e.confidence = ProcessScanConfidence::high;
    e.server_port = port;
    return e;
  }
  // Takes the entries by value and returns the annotated copy. The rows and identities are read as
  // they stand at the call, so a change made to them by a test takes effect on the next call.
  std::vector<ProcessScanEntry> annotate(std::vector<ProcessScanEntry> entries) {
    annotate_primary_server_processes(entries, rows, identities, {});
    return entries;
  }
  // Returns every matching source rather than a flag, so a duplicate item would show up as a
  // second element.
  static std::vector<std::string> owner_sources(const ProcessScanEntry& e) {
    std::vector<std::string> sources;
    for (const auto& item : e.evidence) {
      if (item.marker == "ui_port_owner") sources.push_back(item.source);
    }
    return sources;
  }
};

TEST_F(PrimaryServer, OnlyTheListeningInstanceOwnsThePort) {
  const std::uint16_t port = testing::free_loopback_port();
  const std::string own = fmt::format("127.0.0.1:{}", port);
  const auto serving = server(port, port - 1, own + ",[::1]:=");
  // Same ports and main class as the serving process but no listener, so the command line cannot
  // tell the two apart.
  const auto starting = server(port, port - 1, "");
  // Shares pid and port with the real owner and differs only in kind, which alone must keep it
  // from being marked.
  ProcessScanEntry helper = entry(serving, port);
  helper.kind = ProcessScanKind::server_helper;
  const auto entries = annotate({entry(serving, port), entry(starting, port), helper});
  EXPECT_EQ(owner_sources(entries[0]), std::vector<std::string>{own});
  EXPECT_EQ(entries[0].evidence.back(), (ProcessScanEvidence{"ui_port_owner", ProcessEvidenceStrength::strong, own}));
  EXPECT_TRUE(owner_sources(entries[1]).empty());
  EXPECT_TRUE(owner_sources(entries[2]).empty());

  // An entry that already carries the evidence keeps a single item.
  ProcessScanEntry marked = entry(serving, port);
  marked.evidence.push_back({"ui_port_owner", ProcessEvidenceStrength::strong, "kept"});
  EXPECT_EQ(owner_sources(annotate({marked})[0]), std::vector<std::string>{"kept"});
}

TEST_F(PrimaryServer, NeighboursStopListenerIsToleratedButOwnsNothing) {
  const std::uint16_t port = testing::free_loopback_port();
  const auto not_yet = server(port, port - 1, "");
  server(port + 1, port, fmt::format("127.0.0.1:{}", port));  // its STOP.PORT is our UI port
  EXPECT_TRUE(owner_sources(annotate({entry(not_yet, port)})[0]).empty());
}

TEST_F(PrimaryServer, UnverifiedListenersAndIdentitiesOwnNothing) {
  const std::uint16_t port = testing::free_loopback_port();
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  // Another program on the port.
  const auto claimant = server(port, port - 1, "");
  // Carries the same gw.port and main class arguments and really listens, but its executable is
  // not the java launcher.
  start({testing::helper_path("fake_process").string(), "-Dgw.port=" + std::to_string(port), kMain}, listen);
  EXPECT_TRUE(owner_sources(annotate({entry(claimant, port)})[0]).empty());

  // The listening server, but its recorded identity is not the live instance's.
  const std::uint16_t second = testing::free_loopback_port();
  const auto listening = server(second, second - 1, fmt::format("127.0.0.1:{}", second));
  // Proves that this entry is accepted first, so the refusals below can only come from the changed
  // identity or rows.
  ASSERT_TRUE(owner_sources(annotate({entry(listening, second)})[0]).size() == 1);
  identities[listening] = "linux:another-boot:1";
  EXPECT_TRUE(owner_sources(annotate({entry(listening, second)})[0]).empty());
  identities.erase(listening);
  EXPECT_TRUE(owner_sources(annotate({entry(listening, second)})[0]).empty());

  // Two rows with one pid.
  identities[listening] = *current_raw_process_identity(static_cast<std::int32_t>(listening));
  // The identity is valid again at this point, and the last row is that of the listening server,
  // so the duplicate pid is the only thing wrong.
  rows.push_back(rows.back());
  EXPECT_TRUE(owner_sources(annotate({entry(listening, second)})[0]).empty());
}

TEST_F(PrimaryServer, ListingFallbackWhenTheNativeProbeCannotAnswer) {
  // The neighbour listens only on [::1]: the native probe refuses such an owner, the listing
  // fallback tolerates it as a stop listener.
  const std::uint16_t port = testing::free_loopback_port();
  const auto serving = server(port, port - 1, fmt::format("127.0.0.1:{}", port));
  server(port + 1, port, fmt::format("[::1]:{}", port));
  EXPECT_EQ(owner_sources(annotate({entry(serving, port)})[0]),
            std::vector<std::string>{fmt::format("127.0.0.1:{}", port)});

  // A holder that is no verified server JVM: no owner.
  const std::uint16_t other = testing::free_loopback_port();
  const auto alone = server(other, other - 1, fmt::format("127.0.0.1:{}", other));
  start({testing::helper_path("fake_process").string()}, fmt::format("[::1]:{}", other));
  EXPECT_TRUE(owner_sources(annotate({entry(alone, other)})[0]).empty());
}

TEST(LsofListenerOutput, LoopbackOwnersOrUnusable) {
  using Owners = std::optional<std::vector<std::uint32_t>>;
  // An empty list means usable output without a loopback owner, as for a wildcard listener;
  // nullopt rejects the whole output. A pid is repeated for each of its loopback sockets, hence
  // 123 twice. A name before any pid, another port, a non-loopback address or pid 0 is refused,
  // and 4294967296 is one more than 32 bits can hold.
  const std::vector<std::pair<std::string, Owners>> cases = {
      {"p123\nn*:8080\n", std::vector<std::uint32_t>{}},
      {"p123\nf7\nn127.0.0.1:8080\r\n\nf8\nn[::1]:8080\n", std::vector<std::uint32_t>{123, 123}},
      {"p+9\nn[::1]:8080\np10\nn*:8080\n", std::vector<std::uint32_t>{9}},
      {"", std::vector<std::uint32_t>{}},
      {"p123\n", std::vector<std::uint32_t>{}},
      {"p123\nn192.168.1.4:8080\n", std::nullopt},
      {"p123\nn127.0.0.1:8081\n", std::nullopt},
      {"n127.0.0.1:8080\n", std::nullopt},
      {"f3\np1\n", std::nullopt},
      {"p0\nn127.0.0.1:8080\n", std::nullopt},
      {"p4294967296\n", std::nullopt},
      {"px\n", std::nullopt},
      {"p1\nt\n", std::nullopt},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(loopback_owners_from_lsof_output(output, 8080), want) << output;
}

}  // namespace
}  // namespace velmora::process_scan
