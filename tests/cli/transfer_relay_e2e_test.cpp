// The transfer relay commands through the built engine against a loopback relay: two devices
// register, trust each other by pairing code and move a project byte for byte; an untrusted
// sender, a replayed or damaged transfer and the relay's refusals end a pass with the transfer
// named; `listen` reports what it received when SIGINT comes between passes.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "cli/engine_run.hpp"
#include "cli/key_value_lines.hpp"
#include "http/server.hpp"
#include "support/fake_transfer_relay.hpp"
#include "support/scoped_child.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Drives the engine binary as a separate process for each device action, against an in-process
// relay on loopback. A device is just a state directory: init-device fills it and prints the
// identity, register announces it to the relay, and trust-device, send-project and receive-once
// then work from it. The identity printed by one device supplies the pairing code and fingerprints
// that the other's commands need, so devices have to be set up before they trust or send. The
// relay object is shared between the server and the test, which inspects stored transfers, replays
// or damages them, and scripts refusals. The last test spawns the engine itself, because it has to
// signal it while it runs.
constexpr std::string_view kToken = "relay-registration-token";

// Member order matters: the server's initializer uses the relay, and destruction in reverse order
// ends the server before the relay pointer and the directory go.
struct RelayWorld {
  TempDir dir;
  std::shared_ptr<FakeTransferRelay> relay = std::make_shared<FakeTransferRelay>(std::string(kToken));
  http::RunningServer server = [this] {
    http::ServerLimits limits;
    // 64 << 20 is 67,108,864 bytes, well above the 3 MiB file that make_tree writes, so the
    // project upload is not turned away for its size.
    limits.body_limit = 64 << 20;
    // Port 0 lets the system pick a free port, so the address is known only afterwards, through
    // server.origin().
    return std::move(*http::RunningServer::start({"127.0.0.1", 0}, relay, limits));
  }();

  // One simulated machine: its state directory and the key=value lines that init-device printed,
  // from which later commands take ids, codes and fingerprints.
  struct Device {
    fs::path state;
    std::map<std::string, std::string> identity;
  };

  // emplace leaves an existing key alone, so a value the caller passes wins over these defaults.
  // The blank server URL in the refusal test relies on that.
  EngineRun run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
    env.emplace("HOME", (dir / "home").string());
    env.emplace("VELMORA_TRANSFER_SERVER_URL", server.origin() + "/");
    env.emplace("VELMORA_TRANSFER_REGISTRATION_TOKEN", std::string(kToken));
    return run_engine(args, EngineOptions{.env = std::move(env)});
  }

  // Creates the identity first and registers it second, both on the same state directory. The
  // checks are EXPECT rather than ASSERT because a fatal assertion can't be used in a function
  // that returns a value.
  Device device(const std::string& name, const std::string& id) const {
    Device device{dir / name, {}};
    fs::create_directories(dir / "home");
    const auto made = run({"transfer", "init-device", "--state-dir", device.state.string(), "--device-id", id});
    EXPECT_EQ(made.exit_status, 0) << made.err;
    device.identity = key_values(made.out);
    // The relay shows HOSTNAME as the display name, so passing the name here makes it predictable
    // whatever host runs the test.
    const auto registered = run({"transfer", "register", "--state-dir", device.state.string()}, {{"HOSTNAME", name}});
    EXPECT_EQ(registered.exit_status, 0) << registered.err;
    EXPECT_EQ(key_values(registered.out)["registered_device"], id);
    return device;
  }

  // Trust goes one way: `on` records `peer`, and the reverse needs its own call. The code is a
  // separate argument so that a test can pass a wrong or padded one.
  EngineRun trust(const Device& on, const Device& peer, const std::string& code) const {
    return run({"transfer", "trust-device", "--state-dir", on.state.string(), "--device-id",
                peer.identity.at("device_id"), "--pairing-code", code});
  }

  // The expected fingerprint comes from the recipient's own init-device output, not from the
  // relay, so the sender compares the key against an independent source.
  EngineRun send(const Device& from, const Device& to, const fs::path& project) const {
    return run({"transfer", "send-project", "--state-dir", from.state.string(), "--recipient-device-id",
                to.identity.at("device_id"), "--project-root", project.string(), "--expected-recipient-fingerprint",
                to.identity.at("encryption_fingerprint")});
  }

  // Runs one pass without a sender filter, so a pending transfer from an untrusted device makes it
  // fail.
  EngineRun receive(const Device& on, const fs::path& destination) const {
    return run({"transfer", "receive-once", "--state-dir", on.state.string(), "--destination-root",
                destination.string()});
  }
};

// Covers a nested source file, an empty file and a 3 MiB binary one.
void make_tree(const fs::path& root) {
  write_file_creating_parents(root / "src/Main.gs", "print(1)\n");
  write_file_creating_parents(root / "docs/empty.txt", "");
  std::string big(3 << 20, '\0');
  // Fills the file with repeatable bytes that vary with the index: i = 0 gives 0, and i = 1 gives
  // 2654435761 >> 13 = 324027, whose low byte is 187. Content lost, moved or cut in transit then
  // shows up in the tree comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(root / "big.bin", big);
}

TEST(TransferRelayE2e, DevicesThatTrustEachOtherMoveAProjectByteForByte) {
  RelayWorld world;
  const auto a = world.device("alpha", "alpha-device");
  const auto b = world.device("bravo", "bravo-device");
  EXPECT_EQ(world.relay->device("alpha-device")->display_name, "alpha");

  // The wrong code is tried before the right one, while bravo is still unknown to alpha, so the
  // refusal can't be masked by trust already recorded.
  const auto wrong = world.trust(a, b, "AAAA-BBBB-CCCC-DDDD");
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_EQ(wrong.err, "peer pairing code mismatch\n");
  // The blanks around the code check that a pasted code with stray spaces is still accepted.
  const auto trusted = world.trust(a, b, "  " + b.identity.at("pairing_code") + " ");
  ASSERT_EQ(trusted.exit_status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "trusted_device=bravo-device\nencryption_fingerprint=" +
                             b.identity.at("encryption_fingerprint") +
                             "\nsigning_fingerprint=" + b.identity.at("signing_fingerprint") + "\n");
  // This is the direction that receiving depends on: bravo has to trust alpha before it accepts
  // alpha's transfer.
  ASSERT_EQ(world.trust(b, a, a.identity.at("pairing_code")).exit_status, 0);

  // The space is deliberate: the project name is reported unchanged, while the deployed folder
  // becomes My-Project.
  const fs::path project = world.dir / "My Project";
  make_tree(project);
  const auto sent = world.send(a, b, project);
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  const auto sent_values = key_values(sent.out);
  EXPECT_EQ(sent_values.at("project_name"), "My Project");
  EXPECT_EQ(sent_values.at("recipient_device_id"), "bravo-device");
  EXPECT_EQ(sent_values.at("transfer_id").size(), 16u);

  // Neither level of this path exists yet, so the pass also has to create the destination root.
  const fs::path inbox = world.dir / "inbox" / "nested";
  const auto received = world.receive(b, inbox);
  ASSERT_EQ(received.exit_status, 0) << received.err;
  EXPECT_EQ(received.out, "processed=1\ndeployed=" + (inbox / "My-Project").string() + "\n");
  EXPECT_EQ(file_tree(inbox / "My-Project"), file_tree(project));
  EXPECT_TRUE(world.relay->transfer(sent_values.at("transfer_id"))->acknowledged);
  // The first pass acknowledged the transfer, so a second one finds nothing to process.
  EXPECT_EQ(world.receive(b, inbox).out, "processed=0\n");
}

TEST(TransferRelayE2e, AnUntrustedReplayedOrDamagedTransferEndsThePassNamingIt) {
  RelayWorld world;
  const auto a = world.device("alpha", "alpha-device");
  const auto b = world.device("bravo", "bravo-device");
  const auto c = world.device("charlie", "charlie-device");
  // Only bravo's trust in alpha is recorded. Charlie stays untrusted, and sending to bravo needs
  // no trust on the sender's side here.
  ASSERT_EQ(world.trust(b, a, a.identity.at("pairing_code")).exit_status, 0);
  const fs::path project = world.dir / "proj";
  write_file_creating_parents(project / "a.txt", "a");
  const fs::path inbox = world.dir / "inbox";

  // A sender b never trusted: the pass fails at it and later transfers stay pending.
  const auto from_c = key_values(world.send(c, b, project).out);
  const auto untrusted = world.receive(b, inbox);
  EXPECT_EQ(untrusted.exit_status, 1);
  EXPECT_EQ(untrusted.err, "sender charlie-device is not trusted; run transfer trust-device with the peer's "
                           "out-of-band pairing code (transfer " + from_c.at("transfer_id") + ")\n");
  // With an expected sender, charlie's transfer is skipped and named instead of failing the pass.
  // It stays on the relay.
  const auto skipping = world.run({"transfer", "receive-once", "--state-dir", b.state.string(), "--destination-root",
                                   inbox.string(), "--expected-sender-device-id", "alpha-device"});
  EXPECT_EQ(skipping.out, "processed=0\nskipped=skipped transfer " + from_c.at("transfer_id") +
                              " from unexpected sender charlie-device\n");

  // A delivered transfer of a trusted peer, listed again under a new id.
  const auto from_a = key_values(world.send(a, b, project).out);
  // The filter is needed again because charlie's transfer is still pending and would end an
  // unfiltered pass.
  const auto received = world.run({"transfer", "receive-once", "--state-dir", b.state.string(), "--destination-root",
                                   inbox.string(), "--expected-sender-device-id", "alpha-device"});
  ASSERT_EQ(received.exit_status, 0) << received.err;
  // The stored transfer is offered under another id, so its content no longer matches the id it
  // was made for.
  world.relay->replay(from_a.at("transfer_id"), "replayed0000001");
  const auto replayed = world.run({"transfer", "receive-once", "--state-dir", b.state.string(), "--destination-root",
                                   inbox.string(), "--expected-sender-device-id", "alpha-device"});
  EXPECT_EQ(replayed.err, "transfer binding mismatch for transfer replayed0000001\n");
  // One entry means that only the genuine delivery was deployed and the replay added no second
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 1);

  // A payload damaged on the relay.
  RelayWorld fresh;
  // A second world has its own relay and state, so charlie's pending transfer and the replay can't
  // end the pass before the damaged one is reached.
  const auto a2 = fresh.device("alpha", "alpha-device");
  const auto b2 = fresh.device("bravo", "bravo-device");
  ASSERT_EQ(fresh.trust(b2, a2, a2.identity.at("pairing_code")).exit_status, 0);
  const auto damaged = key_values(fresh.send(a2, b2, project).out);
  fresh.relay->flip_payload_byte(damaged.at("transfer_id"));
  EXPECT_EQ(fresh.receive(b2, fresh.dir / "inbox").err,
            "ciphertext digest mismatch for transfer " + damaged.at("transfer_id") + "\n");
  // The destination root is still absent, which shows that the digest mismatch stopped the pass
  // before anything was written there.
  EXPECT_FALSE(fs::exists(fresh.dir / "inbox"));
}

TEST(TransferRelayE2e, RelayRefusalsAreShownCutAndWithoutTheirControlCharacters) {
  RelayWorld world;
  const auto a = world.device("alpha", "alpha-device");
  // Scripted after the device has registered, so the refusal meets the receive pass and not the
  // setup. The body mixes escape characters, a newline and more text than the message may hold.
  world.relay->script({403, {}, "no \x1b[31mred\x1b[0m today\n" + std::string(10'000, 'x'), {}});
  const auto forbidden = world.receive(a, world.dir / "inbox");
  EXPECT_EQ(forbidden.exit_status, 1);
  // The bytes EF BF BD are U+FFFD in UTF-8. Each escape character and the newline becomes one,
  // while the printable rest of the colour codes, such as [31m, stays.
  const std::string prefix = "transfer request failed with status 403 Forbidden: no \xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m today\xEF\xBF\xBD";
  EXPECT_TRUE(forbidden.err.starts_with(prefix)) << forbidden.err.substr(0, 120);
  // The fixed text is 51 bytes, the relay's body may add at most 4,096 and the final newline is 1,
  // so the limit is 4,148 bytes.
  EXPECT_LE(forbidden.err.size(), std::string("transfer request failed with status 403 Forbidden: ").size() + 4'096 + 1);
  // 599 has no standard reason phrase, so the placeholder appears. The empty body leaves the colon
  // and space at the end.
  world.relay->script({599, {}, "", {}});
  EXPECT_EQ(world.receive(a, world.dir / "inbox").err,
            "transfer request failed with status 599 <unknown status code>: \n");
  // A URL of blanks alone counts as no URL, and the error names both ways to supply one.
  const auto no_url = world.run({"transfer", "receive-once", "--state-dir", a.state.string(), "--destination-root",
                                 (world.dir / "inbox").string()},
                                {{"VELMORA_TRANSFER_SERVER_URL", "   "}});
  EXPECT_EQ(no_url.err, "--server-url or VELMORA_TRANSFER_SERVER_URL is required\n");
  // The option takes precedence over the loopback URL that run still puts in the environment.
  // Plain HTTP is accepted for that loopback address but not for another host.
  const auto plain_http = world.run({"transfer", "receive-once", "--state-dir", a.state.string(), "--destination-root",
                                     (world.dir / "inbox").string(), "--server-url", "http://relay.example"});
  EXPECT_EQ(plain_http.err, "transfer server URL must use HTTPS outside loopback\n");
}

// Whether the process catches SIGINT now (its handler is installed).
bool catches_interrupt(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGINT is 2, so a mask of
    // 0000000000000002 gives true. The substr drops the seven characters of the label, and stoull
    // skips the white space after it.
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
  }
  // Also reached when the status file can't be opened, for instance because the process is gone,
  // so a caller that polls simply sees "not yet".
  return false;
}

TEST(TransferRelayE2e, ListenReportsEverythingReceivedWhenInterruptedBetweenPasses) {
  RelayWorld world;
  const auto a = world.device("alpha", "alpha-device");
  const auto b = world.device("bravo", "bravo-device");
  ASSERT_EQ(world.trust(b, a, a.identity.at("pairing_code")).exit_status, 0);
  const fs::path project = world.dir / "proj";
  write_file_creating_parents(project / "a.txt", "a");
  // The same project is sent twice, so the second delivery meets a folder name already taken.
  ASSERT_EQ(world.send(a, b, project).exit_status, 0);
  const auto second = key_values(world.send(a, b, project).out);
  ASSERT_EQ(second.at("transfer_id").size(), 16u);

  platform::SpawnRequest request;
  request.program = engine_path().string();
  // With an hour between polls, the child makes its first pass and then waits, so the signal is
  // what ends it.
  request.argv = {"Velmora", "transfer", "listen", "--state-dir", b.state.string(), "--destination-root",
                  (world.dir / "inbox").string(), "--poll-interval-secs", "3600"};
  for (const std::string& entry : platform::current_environment()) {
    // Inherited values are dropped so that the host's own home or transfer settings can't reach
    // the child or appear twice beside the ones added below.
    if (!entry.starts_with("HOME=") && !entry.starts_with("VELMORA_TRANSFER_")) request.env.push_back(entry);
  }
  request.env.push_back("HOME=" + (world.dir / "home").string());
  request.env.push_back("VELMORA_TRANSFER_SERVER_URL=" + world.server.origin());
  auto child = platform::spawn(request);
  ASSERT_TRUE(child) << child.error().text();
  // Before the handler is installed, SIGINT would end the child by its default action, without a
  // report. If the handler never appears, SIGKILL makes sure that waitpid returns.
  const bool waiting = eventually([&] { return catches_interrupt(child->pid); });
  ::kill(child->pid, waiting ? SIGINT : SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  // Reads until end of file or an error. The pipe keeps what the child wrote after it has exited,
  // so reading after waitpid still gets the report.
  const auto drained = [](int fd) {
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
  };
  const std::string out = drained(child->stdout_pipe.get());
  // Checked only after the child has been reaped, so a failure here leaves no process behind and
  // can show its stderr.
  ASSERT_TRUE(waiting) << drained(child->stderr_pipe.get());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const fs::path inbox = world.dir / "inbox";
  // The second folder gets a suffix from the first eight characters of its transfer id:
  // 0123456789abcdef would give proj-01234567.
  EXPECT_EQ(out, "processed=2\ndeployed=" + (inbox / "proj").string() + "\ndeployed=" +
                     (inbox / ("proj-" + second.at("transfer_id").substr(0, 8))).string() + "\n");
}

}  // namespace
}  // namespace velmora::testing
