#include "jps_client/active_resident_memory.hpp"
#include "jps_broker/active_resident_memory_owner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/wire_framing.hpp"
#include "jps_records/wire_messages.hpp"
#include "platform/proc_status.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/scoped_child.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::active_resident_memory::native {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

rt::Clock::time_point in(rt::Clock::duration d) { return rt::Clock::now() + d; }

UniqueFd listen_at(const std::string& path, int backlog = 8) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = platform::unix_socket_address(path);
  EXPECT_TRUE(address);
  EXPECT_EQ(::bind(fd.get(), address->get(), address->length), 0) << path;
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

struct Pair {
  UniqueFd client;  // non-blocking, as connect_before leaves it
  UniqueFd peer;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = UniqueFd(fds[0]);
    peer = UniqueFd(fds[1]);
    EXPECT_EQ(::fcntl(client.get(), F_SETFL, O_NONBLOCK), 0);
  }
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(ActiveResidentMemorySocket, ConnectsToAListenerOnly) {
  testing::TempDir dir;
  const std::string path = (dir / "b.sock").string();
  EXPECT_FALSE(connect_before(path, in(100ms)));  // nothing there
  const UniqueFd listener = listen_at(path);
  EXPECT_FALSE(connect_before(path, rt::Clock::now() - 1ms));
  const auto fd = connect_before(path, in(100ms));
  ASSERT_TRUE(fd);
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_FALSE(connect_before(std::string(104, 'a'), in(100ms)));
  EXPECT_FALSE(connect_before(path + std::string(1, '\0') + "x", in(100ms)));
}

TEST(ActiveResidentMemorySocket, AFullBacklogIsRetriedUntilTheDeadline) {
  testing::TempDir dir;
  const std::string path = (dir / "b.sock").string();
  const UniqueFd listener = listen_at(path, 0);
  std::vector<UniqueFd> queued;
  const auto address = platform::unix_socket_address(path);
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), address->get(), address->length) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(fd));
    ASSERT_LT(queued.size(), 64u);
  }
  const auto start = rt::Clock::now();
  EXPECT_FALSE(connect_before(path, in(60ms)));
  EXPECT_GE(rt::Clock::now() - start, 60ms);

  std::thread acceptor([&] {
    std::this_thread::sleep_for(30ms);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::this_thread::sleep_for(300ms);
  });
  EXPECT_TRUE(connect_before(path, in(250ms)));
  acceptor.join();
}

TEST(ActiveResidentMemorySocket, ExchangeJoinsPiecesIntoOneLine) {
  Pair pair;
  std::string request;
  std::thread broker([&] {
    char buffer[64];
    const ssize_t n = ::read(pair.peer.get(), buffer, sizeof buffer);
    request.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    send_all(pair.peer.get(), "{\"response\":");
    std::this_thread::sleep_for(10ms);
    send_all(pair.peer.get(), "\"resident_memory\"}\n");
  });
  EXPECT_EQ(exchange_before(pair.client.get(), "{\"command\":1}\n", in(150ms)),
            std::optional<std::string>{"{\"response\":\"resident_memory\"}"});
  broker.join();
  EXPECT_EQ(request, "{\"command\":1}\n");
}

TEST(ActiveResidentMemorySocket, ExchangeRefusals) {
  struct Case {
    const char* what;
    std::string answer;
    bool close_after;
  };
  const Case cases[] = {
      {"bytes after the line feed", "{}\nx", false},
      {"end before a line feed", "{}", true},
      {"no line within the bound", std::string(kExchangeByteLimit, 'a'), false},
      {"nothing at all", "", true},
  };
  for (const Case& c : cases) {
    Pair pair;
    send_all(pair.peer.get(), c.answer);
    if (c.close_after) pair.peer.reset();
    EXPECT_FALSE(exchange_before(pair.client.get(), "{}\n", in(150ms))) << c.what;
  }
  Pair pair;
  EXPECT_FALSE(exchange_before(pair.client.get(), "", in(150ms)));
  EXPECT_FALSE(exchange_before(pair.client.get(), std::string(kExchangeByteLimit + 1, 'a'), in(150ms)));
  // The largest answer that fits.
  send_all(pair.peer.get(), std::string(kExchangeByteLimit - 1, 'a') + "\n");
  EXPECT_EQ(exchange_before(pair.client.get(), std::string(kExchangeByteLimit, 'r'), in(2s))->size(),
            kExchangeByteLimit - 1);
}

TEST(ActiveResidentMemorySocket, ASilentPeerEndsAtTheDeadline) {
  Pair pair;
  const auto start = rt::Clock::now();
  EXPECT_FALSE(exchange_before(pair.client.get(), "{}\n", in(80ms)));
  const auto took = rt::Clock::now() - start;
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(exchange_before(pair.client.get(), "{}\n", rt::Clock::now() - 1ms));
}

TEST(ActiveResidentMemorySocket, WaitSocket) {
  Pair pair;
  EXPECT_TRUE(wait_socket(pair.client.get(), POLLOUT, in(100ms)));
  EXPECT_FALSE(wait_socket(pair.client.get(), POLLIN, in(20ms)));
  pair.peer.reset();
  EXPECT_TRUE(wait_socket(pair.client.get(), POLLIN, in(100ms)));  // a hang-up alone is ready
  EXPECT_FALSE(wait_socket(pair.client.get(), POLLIN, rt::Clock::now()));
  const int closed = ::dup(pair.client.get());
  ::close(closed);
  EXPECT_FALSE(wait_socket(closed, POLLIN, in(100ms)));  // POLLNVAL
}

// A project's broker played by this test process: it binds and listens on the project socket
// itself (so the peer credentials name it), writes the token and a Building fence naming itself
// and a live stand-in compiler, and answers one probe per connection from `answer` (none: close
// without an answer).
struct ProbeBroker {
  using Answer = std::function<std::optional<std::string>(const std::string& line)>;

  testing::TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path root;
  testing::ScopedChild controller{{testing::helper_path("fake_process").native()}};
  testing::ScopedChild compiler{{testing::helper_path("fake_process").native()}};
  BrokerPaths paths;
  UniqueFd listener;
  std::shared_ptr<DurableBrokerFenceHandle> handle;
  ActiveCompilerMemoryTarget target;
  Answer answer;
  // When set, takes each request line and its connection in place of `answer`.
  std::function<void(const std::string& line, UniqueFd connection)> hand_off;
  std::atomic<int> connections{0};
  std::atomic<bool> stopping{false};
  std::thread server;

  explicit ProbeBroker(std::function<void(DurableBrokerFence&)> edit = {}) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(dir / "project/.idea/settings/system/compile-server");
    root = std::filesystem::canonical(dir / "project");
    paths = *broker_paths(root, home);
    const mode_t old_mask = ::umask(0177);  // the broker's socket is owner-only
    listener = listen_at(paths.socket_path.native());
    ::umask(old_mask);
    const auto socket = broker_socket_identity(paths.socket_path).value();
    EXPECT_TRUE(write_broker_token(paths));

    DurableBrokerFence fence = testing::stopping_broker_fence(root);
    testing::record_attempted_request(fence);
    fence.phase = DurableBrokerPhase::Building;
    fence.request_write_state = JpsRequestWriteState::ConfirmedDelivered;
    fence.broker_socket = {paths.socket_path, socket.device, socket.inode};
    fence.broker = identity_of(::getpid());
    fence.controller = identity_of(controller.pid());
    fence.builder = identity_of(compiler.pid());
    fence.compile_server = *capture_durable_path_ownership(root, root / ".idea/settings/system/compile-server",
                                                           "JPS compile-server root", true);
    fence.output_roots = *capture_durable_output_ownership(root, {root / "out"});
    if (edit) edit(fence);
    auto created = DurableBrokerFenceHandle::create(paths.fence_path, fence);
    EXPECT_TRUE(created) << created.error().text();
    if (created) handle = *created;

    target = {root.native(),
              std::string(64, 'd'),
              fence.broker.pid,
              fence.broker.process_instance_id,
              fence.builder->pid,
              fence.builder->process_instance_id,
              6000,
              4096};
    answer = [this](const std::string& line) { return echo(line, 123); };
    server = std::thread([this] { serve(); });
  }
  ~ProbeBroker() {
    stopping = true;
    server.join();
  }

  static DurableProcessIdentity identity_of(pid_t pid) {
    return {static_cast<std::uint32_t>(pid), platform::current_process_instance_id(pid).value()};
  }

  // The probe of a request line, or none.
  static std::optional<Request> probe_of(const std::string& line) {
    const auto request = decode_broker_wire_request(line);
    if (!request) return std::nullopt;
    const auto* probe = std::get_if<BrokerWireRequest::ObserveResidentMemory>(&request->body);
    if (!probe) return std::nullopt;
    auto decoded = decode_request(probe->probe_json);
    if (!decoded) return std::nullopt;
    return *decoded;
  }
  static std::string answer_line(const Response& response) {
    BrokerWireResponse wire;
    wire.body = BrokerWireResponse::ResidentMemory{encode_response(response)};
    return *encode_broker_wire_response_json(wire) + "\n";
  }
  static std::optional<std::string> echo(const std::string& line, std::optional<std::uint64_t> bytes,
                                         const std::function<void(Request&)>& alter = {}) {
    auto probe = probe_of(line);
    if (!probe) return std::nullopt;
    if (alter) alter(*probe);
    return answer_line({*probe, bytes});
  }

  void serve() {
    while (!stopping) {
      if (!wait_socket(listener.get(), POLLIN, in(20ms))) continue;
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      ++connections;
      WireLineReader reader(connection.get());
      auto line = read_bounded_wire_line_before(reader, kRequestLineBound, "broker request", std::chrono::seconds(2));
      if (!line) continue;
      if (hand_off) {
        hand_off(*line, std::move(connection));
        continue;
      }
      const auto reply = answer(*line);
      if (!reply) continue;
      send_all(connection.get(), *reply);
      // Hold the connection until the client closes it.
      while (!stopping && !wait_socket(connection.get(), POLLIN, in(20ms))) {
      }
    }
  }

  std::optional<std::uint64_t> probe(rt::Clock::duration within = 2s) { return observe(target, in(within), home); }
};

TEST(ActiveResidentMemoryProbe, AnEchoedAnswerWithinTheClaimIsAttested) {
  ProbeBroker broker;
  std::string seen;
  broker.answer = [&](const std::string& line) {
    seen = line;
    return ProbeBroker::echo(line, 123);
  };
  EXPECT_EQ(broker.probe(), std::optional<std::uint64_t>{123});
  // The request line as the wire gives it, the probe naming the fence's generation and session.
  EXPECT_TRUE(seen.starts_with(R"({"command":"observe_resident_memory","protocol":"headless_jps_broker.v1","token":")"))
      << seen;
  const auto probe = ProbeBroker::probe_of(seen);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(looks_like_uuid(probe->nonce));
  EXPECT_EQ(probe->target, broker.target);
  EXPECT_EQ(probe->generation, std::string(64, 'a'));
  EXPECT_EQ(probe->session, "0f0e0d0c-0b0a-4908-8706-050403020100");

  // Two probes carry two nonces.
  std::string second;
  broker.answer = [&](const std::string& line) {
    second = line;
    return ProbeBroker::echo(line, 7);
  };
  EXPECT_EQ(broker.probe(), std::optional<std::uint64_t>{7});
  EXPECT_NE(ProbeBroker::probe_of(second)->nonce, probe->nonce);
}

TEST(ActiveResidentMemoryProbe, AnswersThatAreRefused) {
  static constexpr std::uint64_t kClaimBytes = std::uint64_t{6000} << 20;
  struct Case {
    const char* what;
    ProbeBroker::Answer answer;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"exactly the claim", [](const std::string& l) { return ProbeBroker::echo(l, kClaimBytes); }, kClaimBytes},
      {"one byte above the claim", [](const std::string& l) { return ProbeBroker::echo(l, kClaimBytes + 1); }, {}},
      {"no value", [](const std::string& l) { return ProbeBroker::echo(l, std::nullopt); }, {}},
      {"another nonce",
       [](const std::string& l) { return ProbeBroker::echo(l, 5, [](Request& r) { r.nonce[0] ^= 1; }); },
       {}},
      {"another generation",
       [](const std::string& l) { return ProbeBroker::echo(l, 5, [](Request& r) { r.generation = "x"; }); },
       {}},
      {"another target",
       [](const std::string& l) {
         return ProbeBroker::echo(l, 5, [](Request& r) { ++r.target.full_claim_mebibytes; });
       },
       {}},
      {"a status instead",
       [](const std::string&) -> std::optional<std::string> {
         BrokerWireResponse wire;
         wire.body = BrokerWireResponse::Error{"no", false};
         return *encode_broker_wire_response_json(wire) + "\n";
       },
       {}},
      {"garbage", [](const std::string&) -> std::optional<std::string> { return "garbage\n"; }, {}},
      {"bytes after the answer", [](const std::string& l) { return *ProbeBroker::echo(l, 5) + "x"; }, {}},
      {"closed without an answer", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}},
  };
  ProbeBroker broker;
  for (const Case& c : cases) {
    broker.answer = c.answer;
    EXPECT_EQ(broker.probe(), c.expected) << c.what;
  }
  EXPECT_EQ(broker.connections, static_cast<int>(std::size(cases)));
}

TEST(ActiveResidentMemoryProbe, RefusedBeforeAnyConnection) {
  struct Case {
    const char* what;
    std::function<void(DurableBrokerFence&)> fence;
    std::function<void(ActiveCompilerMemoryTarget&)> target;
  };
  const Case cases[] = {
      {"a ready fence",
       [](DurableBrokerFence& f) {
         f.phase = DurableBrokerPhase::Ready;
         f.request_write_state = JpsRequestWriteState::NotAttempted;
       },
       {}},
      {"an uncertain request write",
       [](DurableBrokerFence& f) { f.request_write_state = JpsRequestWriteState::AttemptedUncertain; },
       {}},
      {"no heap", {}, [](ActiveCompilerMemoryTarget& t) { t.largest_heap_mebibytes = 0; }},
      {"a claim below its heap", {}, [](ActiveCompilerMemoryTarget& t) { t.full_claim_mebibytes = 4095; }},
      {"a claim of 2^44 MiB",
       {},
       [](ActiveCompilerMemoryTarget& t) { t.full_claim_mebibytes = std::uint64_t{1} << 44; }},
      {"another compiler instance", {}, [](ActiveCompilerMemoryTarget& t) { t.compiler_instance += "x"; }},
      {"another broker pid", {}, [](ActiveCompilerMemoryTarget& t) { ++t.broker_pid; }},
  };
  for (const Case& c : cases) {
    ProbeBroker broker(c.fence);
    if (c.target) c.target(broker.target);
    EXPECT_FALSE(broker.probe()) << c.what;
    EXPECT_EQ(broker.connections, 0) << c.what;
  }

  ProbeBroker broker;
  EXPECT_FALSE(observe(broker.target, rt::Clock::now() - 1ms, broker.home));
  // The largest claim that passes the range check.
  broker.target.full_claim_mebibytes = (std::uint64_t{1} << 44) - 1;
  EXPECT_EQ(broker.probe(), std::optional<std::uint64_t>{123});
  EXPECT_EQ(broker.connections, 1);
}

TEST(ActiveResidentMemoryProbe, AFenceRewrittenDuringTheExchangeOrAGoneCompilerGivesNone) {
  ProbeBroker broker;
  broker.answer = [&](const std::string& line) {
    EXPECT_TRUE(broker.handle->update([](DurableBrokerFence& f) {
      ++f.fs_event_ordinal;
      return ok();
    }));
    return ProbeBroker::echo(line, 5);
  };
  EXPECT_FALSE(broker.probe());
  EXPECT_EQ(broker.connections, 1);

  broker.answer = [&](const std::string& line) {
    broker.compiler.kill_all();
    EXPECT_TRUE(broker.compiler.wait_exited());
    return ProbeBroker::echo(line, 5);
  };
  EXPECT_FALSE(broker.probe());
  EXPECT_EQ(broker.connections, 2);
}

TEST(ActiveResidentMemoryProbe, ASilentBrokerIsLeftWithin200Milliseconds) {
  ProbeBroker broker;
  broker.answer = [&](const std::string&) -> std::optional<std::string> {
    std::this_thread::sleep_for(400ms);
    return std::nullopt;
  };
  const auto start = rt::Clock::now();
  EXPECT_FALSE(broker.probe(10s));
  const auto took = rt::Clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 450ms);  // 200 ms and scheduling slack on a loaded host
}

TEST(ActiveResidentMemoryRecords, MatchesFenceAndProcessesCurrent) {
  ProbeBroker broker;
  const DurableBrokerFence fence = *broker.handle->snapshot();
  const Request probe{"n", broker.target, fence.generation_fingerprint, *fence.session_id};
  EXPECT_TRUE(probe.matches_fence(fence));
  struct Case {
    const char* what;
    std::function<void(DurableBrokerFence&)> edit;
  };
  const Case cases[] = {
      {"project root", [](DurableBrokerFence& f) { f.project_root /= "sub"; }},
      {"broker pid", [](DurableBrokerFence& f) { ++f.broker.pid; }},
      {"broker instance", [](DurableBrokerFence& f) { f.broker.process_instance_id += "x"; }},
      {"no builder", [](DurableBrokerFence& f) { f.builder.reset(); }},
      {"builder instance", [](DurableBrokerFence& f) { f.builder->process_instance_id += "x"; }},
      {"generation", [](DurableBrokerFence& f) { f.generation_fingerprint = std::string(64, 'e'); }},
      {"no session", [](DurableBrokerFence& f) { f.session_id.reset(); }},
      {"phase", [](DurableBrokerFence& f) { f.phase = DurableBrokerPhase::Ready; }},
      {"write state", [](DurableBrokerFence& f) { f.request_write_state = JpsRequestWriteState::AttemptedUncertain; }},
  };
  for (const Case& c : cases) {
    DurableBrokerFence edited = fence;
    c.edit(edited);
    EXPECT_FALSE(probe.matches_fence(edited)) << c.what;
  }
  // Roots compare as paths.
  Request spelled = probe;
  spelled.target.project_root.insert(spelled.target.project_root.rfind('/'), "/");
  EXPECT_EQ(spelled, probe);

  EXPECT_TRUE(broker.target.processes_current());
  ActiveCompilerMemoryTarget other = broker.target;
  other.broker_instance += "x";
  EXPECT_FALSE(other.processes_current());
  broker.compiler.kill_all();
  ASSERT_TRUE(broker.compiler.reap());
  EXPECT_FALSE(broker.target.processes_current());
}

TEST(ActiveResidentMemoryRecords, StrictJsonForms) {
  const ActiveCompilerMemoryTarget target{"/p", "d", 10, "bi", 11, "ci", 6000, 4096};
  const Request request{"0f0e0d0c-0b0a-4908-8706-050403020100", target, "g", "s"};
  const std::string text = encode_request(request);
  EXPECT_EQ(text,
            R"({"nonce":"0f0e0d0c-0b0a-4908-8706-050403020100","target":{"project_root":"/p","profile_digest":"d",)"
            R"("broker_pid":10,"broker_instance":"bi","compiler_pid":11,"compiler_instance":"ci",)"
            R"("full_claim_mebibytes":6000,"largest_heap_mebibytes":4096},"generation":"g","session":"s"})");
  EXPECT_EQ(decode_request(text), request);
  const std::string answer = encode_response({request, 42});
  EXPECT_EQ(answer, R"({"request":)" + text + R"(,"resident_bytes":42})");
  EXPECT_EQ(decode_response(answer), (Response{request, 42}));
  EXPECT_EQ(encode_response({request, std::nullopt}), R"({"request":)" + text + R"(,"resident_bytes":null})");
  EXPECT_EQ(decode_response(R"({"request":)" + text + "}"), (Response{request, std::nullopt}));

  const std::string refused[] = {
      R"({"nonce":"n","target":{},"generation":"g","session":"s"})",
      R"({"nonce":"n","generation":"g","session":"s"})",
      text.substr(0, text.size() - 1) + R"(,"x":1})",
      text.substr(0, text.size() - 1) + R"(,"session":"t"})",
  };
  for (const std::string& bad : refused) EXPECT_FALSE(decode_request(bad)) << bad;
  EXPECT_FALSE(decode_response(R"({"resident_bytes":1})"));
  EXPECT_FALSE(decode_response(R"({"request":)" + text + R"(,"resident_bytes":-1})"));
  EXPECT_FALSE(decode_response(R"({"request":)" + text + R"(,"resident_bytes":1,"x":2})"));
}

// The resident probe as the broker uses it, read from /proc, unless `fixed` gives the bytes.
// `during` runs while it measures, as another thread of the broker would.
struct TestResidentProbe final : ResidentProbe {
  std::optional<std::uint64_t> fixed;
  std::function<void()> during;
  std::atomic<int> calls{0};
  std::expected<std::uint64_t, std::string> observe(std::uint32_t pid) override {
    ++calls;
    if (during) during();
    if (fixed) return *fixed;
    const auto memory = platform::read_proc_memory(static_cast<pid_t>(pid));
    if (!memory || !*memory || !(*memory)->resident_bytes) return std::unexpected(std::string("test_probe_read"));
    return *(*memory)->resident_bytes;
  }
};

// An activation of the broker stand-in: its owner over the real fence handle.
struct Activation {
  ProbeBroker& broker;
  std::shared_ptr<TestResidentProbe> probe = std::make_shared<TestResidentProbe>();
  RetirementFlag build_finished = make_retirement_flag();
  RetirementFlag shutdown = make_retirement_flag();
  std::shared_ptr<Owner> owner;

  explicit Activation(ProbeBroker& b) : broker(b) {
    const DurableBrokerFence fence = *broker.handle->snapshot();
    owner = Owner::for_active({broker.target, fence.generation_fingerprint, *fence.session_id, probe, broker.handle},
                              build_finished, shutdown);
  }
  Request probe_request() const {
    const DurableBrokerFence fence = *broker.handle->snapshot();
    return {"0123abcd-0123-4abc-8def-0123456789ab", broker.target, fence.generation_fingerprint, *fence.session_id};
  }
};

// Holds the fence handle's lock from another thread until released.
struct FenceLockHolder {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread holder;
  explicit FenceLockHolder(DurableBrokerFenceHandle& handle) {
    holder = std::thread([&] {
      (void)handle.validate([&](const DurableBrokerFence&) {
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return ok();
      });
    });
    while (!inside) std::this_thread::sleep_for(1ms);
  }
  ~FenceLockHolder() {
    release = true;
    holder.join();
  }
};

TEST(ResidentMemoryProbeOwner, TrySnapshotIsBusyWhileLockedOrCleared) {
  ProbeBroker broker;
  const auto held = broker.handle->try_snapshot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->fence, *broker.handle->snapshot());
  EXPECT_EQ(held->identity, (*read_durable_broker_fence(broker.paths.fence_path, broker.root))->identity);
  {
    FenceLockHolder locked(*broker.handle);
    EXPECT_FALSE(Owner::fence_snapshot(*broker.handle));
  }
  EXPECT_TRUE(Owner::fence_snapshot(*broker.handle));
  // A holder that throws poisons the handle for good.
  EXPECT_THROW((void)broker.handle->validate([](const DurableBrokerFence&) -> Status { throw 1; }), int);
  EXPECT_FALSE(broker.handle->try_snapshot());

  ProbeBroker cleared;
  ASSERT_TRUE(cleared.handle->clear());
  EXPECT_FALSE(cleared.handle->try_snapshot());
}

TEST(ResidentMemoryProbeOwner, MatchesOnlyItsOwnLiveTargetWithAUuidNonce) {
  ProbeBroker broker;
  Activation active(broker);
  const Request good = active.probe_request();
  EXPECT_TRUE(active.owner->matches(good));
  Request upper = good;
  std::transform(upper.nonce.begin(), upper.nonce.end(), upper.nonce.begin(), ::toupper);
  EXPECT_TRUE(active.owner->matches(upper));
  struct Case {
    const char* what;
    std::function<void(Request&)> edit;
  };
  const Case cases[] = {
      {"generation", [](Request& r) { r.generation = std::string(64, 'b'); }},
      {"session", [](Request& r) { r.session = "0f0e0d0c-0b0a-4908-8706-050403020101"; }},
      {"claim", [](Request& r) { ++r.target.full_claim_mebibytes; }},
      {"compiler instance", [](Request& r) { r.target.compiler_instance += "x"; }},
      {"35-character nonce", [](Request& r) { r.nonce.pop_back(); }},
      {"nonce with a g", [](Request& r) { r.nonce[0] = 'g'; }},
  };
  for (const Case& c : cases) {
    Request probe = good;
    c.edit(probe);
    EXPECT_FALSE(active.owner->matches(probe)) << c.what;
  }
  for (int flag = 0; flag < 3; ++flag) {
    Activation again(broker);
    const RetirementFlag raised[] = {again.build_finished, again.shutdown, again.owner->retired()};
    raised[flag]->store(true);
    EXPECT_FALSE(again.owner->matches(good));
    EXPECT_EQ(again.owner->measure(good, in(1s)).error(), "owner_or_deadline");
  }
  {
    Activation guarded(broker);
    { RetirementGuard guard(guarded.owner->retired()); }
    EXPECT_FALSE(guarded.owner->matches(good));
  }
}

TEST(ResidentMemoryProbeOwner, MeasurementStages) {
  static constexpr std::uint64_t kClaimBytes = std::uint64_t{6000} << 20;
  ProbeBroker broker;
  {
    Activation active(broker);
    const auto measured = active.owner->measure(active.probe_request(), in(1s));
    ASSERT_TRUE(measured) << measured.error();
    // The compiler's own resident set: a live process holds at least a page.
    EXPECT_GT(*measured, 0u);
  }
  struct Case {
    const char* what;
    std::function<void(Activation&)> arrange;
    std::expected<std::uint64_t, std::string> expected;
    int probe_calls;
  };
  const Case cases[] = {
      {"exactly the full claim", [](Activation& a) { a.probe->fixed = kClaimBytes; }, kClaimBytes, 1},
      {"one byte above the claim", [](Activation& a) { a.probe->fixed = kClaimBytes + 1; },
       std::unexpected("closing_identity_or_deadline"), 1},
      {"a gone compiler",
       [](Activation& a) {
         a.broker.compiler.kill_all();
         (void)a.broker.compiler.reap();
       },
       std::unexpected("opening_identity"), 0},
      {"the fence rewritten while measuring",
       [](Activation& a) {
         a.probe->fixed = 5;
         a.probe->during = [&a] {
           EXPECT_TRUE(a.broker.handle->update([](DurableBrokerFence& f) {
             ++f.fs_event_ordinal;
             return ok();
           }));
         };
       },
       std::unexpected("closing_identity_or_deadline"), 1},
      {"retired while measuring",
       [](Activation& a) {
         a.probe->fixed = 5;
         a.probe->during = [&a] { a.build_finished->store(true); };
       },
       std::unexpected("closing_identity_or_deadline"), 1},
  };
  for (const Case& c : cases) {
    ProbeBroker fresh;
    Activation active(fresh);
    c.arrange(active);
    EXPECT_EQ(active.owner->measure(active.probe_request(), in(1s)), c.expected) << c.what;
    EXPECT_EQ(active.probe->calls, c.probe_calls) << c.what;
  }

  // A fence that is not building, a passed deadline, and a probe that cannot measure.
  ProbeBroker ready([](DurableBrokerFence& f) {
    f.phase = DurableBrokerPhase::Ready;
    f.request_write_state = JpsRequestWriteState::NotAttempted;
  });
  Activation idle(ready);
  EXPECT_EQ(idle.owner->measure(idle.probe_request(), in(1s)).error(), "opening_identity");
  EXPECT_EQ(idle.owner->measure(idle.probe_request(), rt::Clock::now()).error(), "owner_or_deadline");
  {
    // A probe that cannot measure names its own stage.
    struct Failing final : ResidentProbe {
      std::expected<std::uint64_t, std::string> observe(std::uint32_t) override {
        return std::unexpected(std::string("attestation_window"));
      }
    };
    const DurableBrokerFence fence = *broker.handle->snapshot();
    auto owner = Owner::for_active(
        {broker.target, fence.generation_fingerprint, *fence.session_id, std::make_shared<Failing>(), broker.handle},
        make_retirement_flag(), make_retirement_flag());
    EXPECT_EQ(owner->measure(Activation(broker).probe_request(), in(1s)).error(), "attestation_window");
  }

  // A claim range that cannot be used is named only after measuring.
  ProbeBroker no_heap;
  no_heap.target.largest_heap_mebibytes = 0;
  Activation heapless(no_heap);
  EXPECT_EQ(heapless.owner->measure(heapless.probe_request(), in(1s)).error(), "claim_range");
  EXPECT_EQ(heapless.probe->calls, 1);

  // The fence lock held at the opening or at the closing snapshot.
  {
    Activation opening(broker);
    const Request probe = opening.probe_request();
    FenceLockHolder locked(*broker.handle);
    EXPECT_EQ(opening.owner->measure(probe, in(1s)).error(), "opening_fence_busy");
    EXPECT_EQ(opening.probe->calls, 0);
  }
  Activation closing(broker);
  const Request probe = closing.probe_request();
  std::unique_ptr<FenceLockHolder> locked;
  closing.probe->fixed = 5;
  closing.probe->during = [&] { locked = std::make_unique<FenceLockHolder>(*broker.handle); };
  EXPECT_EQ(closing.owner->measure(probe, in(1s)).error(), "closing_fence_busy");
  locked.reset();
}

TEST(ResidentMemoryProbeOwner, EachOwnerWritesOneDiagnosticLine) {
  ProbeBroker broker;
  testing::StderrCapture captured;
  Activation first(broker);
  first.probe->fixed = std::uint64_t{6000} << 21;
  EXPECT_FALSE(first.owner->observe(first.probe_request(), in(1s)));
  EXPECT_FALSE(first.owner->observe(first.probe_request(), rt::Clock::now()));
  first.probe->fixed = 7;
  EXPECT_EQ(first.owner->observe(first.probe_request(), in(1s)), std::optional<std::uint64_t>{7});
  Activation second(broker);
  second.shutdown->store(true);
  EXPECT_FALSE(second.owner->observe(second.probe_request(), in(1s)));
  EXPECT_EQ(captured.finish(),
            "VLJPS_ACTIVE_MEMORY unavailable_stage=closing_identity_or_deadline\n"
            "VLJPS_ACTIVE_MEMORY unavailable_stage=owner_or_deadline\n");
}

// A connection as dispatch receives it, and the client's end.
struct ProbeConnection {
  UniqueFd client;
  UniqueFd served;
  ProbeConnection() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = UniqueFd(fds[0]);
    served = UniqueFd(fds[1]);
  }
  // Everything the server wrote until it shut its sending half down.
  std::optional<std::string> read_to_end(rt::Clock::duration within = 2s) {
    std::string got;
    char chunk[512];
    for (;;) {
      if (!wait_socket(client.get(), POLLIN, in(within))) return std::nullopt;
      const ssize_t n = ::recv(client.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return got;
      if (n < 0) return std::nullopt;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The answer line, read up to its line feed.
  std::optional<std::string> read_line(rt::Clock::duration within = 2s) {
    std::string got;
    char byte;
    while (got.empty() || got.back() != '\n') {
      if (!wait_socket(client.get(), POLLIN, in(within)) || ::recv(client.get(), &byte, 1, MSG_DONTWAIT) != 1) {
        return std::nullopt;
      }
      got.push_back(byte);
    }
    return got;
  }
};

bool permit_free(ProbePermits& permits) {
  if (!permits.try_acquire()) return false;
  permits.release();
  return true;
}

// Waits until the permit comes back.
bool permit_returns(ProbePermits& permits, rt::Clock::duration within) {
  const auto until = in(within);
  while (rt::Clock::now() < until) {
    if (permit_free(permits)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::optional<Response> answer_of(const std::string& line) {
  auto wire = decode_broker_wire_response(line.substr(0, line.size() - 1));
  if (!wire) return std::nullopt;
  const auto* carried = std::get_if<BrokerWireResponse::ResidentMemory>(&wire->body);
  if (!carried) return std::nullopt;
  auto response = decode_response(carried->observation_json);
  if (!response) return std::nullopt;
  return *response;
}

TEST(ResidentMemoryProbeOwner, DispatchClosesWhatItCannotServe) {
  ProbeBroker broker;
  Activation active(broker);
  auto permits = std::make_shared<ProbePermits>(1);
  Request other = active.probe_request();
  other.session = "0f0e0d0c-0b0a-4908-8706-050403020101";
  auto retired = std::make_shared<Activation>(broker);
  retired->build_finished->store(true);
  struct Case {
    const char* what;
    std::shared_ptr<Owner> owner;
    Request probe;
  };
  const Case cases[] = {
      {"no owner", nullptr, active.probe_request()},
      {"a retired owner", retired->owner, retired->probe_request()},
      {"another session", active.owner, other},
  };
  for (const Case& c : cases) {
    ProbeConnection connection;
    dispatch(c.owner, permits, c.probe, std::move(connection.served));
    EXPECT_EQ(connection.read_to_end(), std::optional<std::string>{""}) << c.what;
    EXPECT_TRUE(permit_free(*permits)) << c.what;
  }
  EXPECT_EQ(active.probe->calls, 0);
}

TEST(ResidentMemoryProbeOwner, OneProbeAtATimeUntilItsClientIsDone) {
  ProbeBroker broker;
  Activation active(broker);
  active.probe->fixed = 4242;
  auto permits = std::make_shared<ProbePermits>(1);
  const Request probe = active.probe_request();

  // A client that keeps the connection open holds the permit until the 200 ms deadline.
  ProbeConnection first;
  const auto start = rt::Clock::now();
  dispatch(active.owner, permits, probe, std::move(first.served));
  const auto line = first.read_line();
  ASSERT_TRUE(line);
  const auto response = answer_of(*line);
  ASSERT_TRUE(response) << *line;
  EXPECT_EQ(response->request, probe);
  EXPECT_EQ(response->resident_bytes, std::optional<std::uint64_t>{4242});

  ProbeConnection second;
  dispatch(active.owner, permits, probe, std::move(second.served));
  EXPECT_EQ(second.read_to_end(), std::optional<std::string>{""});
  EXPECT_EQ(first.read_to_end(), std::optional<std::string>{""});
  EXPECT_GE(rt::Clock::now() - start, 190ms);
  EXPECT_TRUE(permit_returns(*permits, 100ms));

  // A client that closes after the answer gives the permit back at once.
  ProbeConnection third;
  dispatch(active.owner, permits, probe, std::move(third.served));
  ASSERT_TRUE(third.read_line());
  const auto closed = rt::Clock::now();
  third.client.reset();
  EXPECT_TRUE(permit_returns(*permits, 150ms));
  EXPECT_LT(rt::Clock::now() - closed, 150ms);

  // A measurement that fails is answered with no value.
  active.probe->fixed = std::uint64_t{1} << 60;
  ProbeConnection fourth;
  dispatch(active.owner, permits, probe, std::move(fourth.served));
  const auto refused = fourth.read_line();
  ASSERT_TRUE(refused);
  EXPECT_EQ(answer_of(*refused)->resident_bytes, std::nullopt);
}

TEST(ResidentMemoryProbeOwner, AMeasurementPastTheDeadlineKeepsThePermitUntilItEnds) {
  ProbeBroker broker;
  Activation active(broker);
  std::atomic<bool> finish{false};
  active.probe->fixed = 5;
  active.probe->during = [&] {
    while (!finish) std::this_thread::sleep_for(1ms);
  };
  auto permits = std::make_shared<ProbePermits>(1);
  ProbeConnection connection;
  dispatch(active.owner, permits, active.probe_request(), std::move(connection.served));
  // Closed without an answer at the deadline, the measurement still running.
  EXPECT_EQ(connection.read_to_end(), std::optional<std::string>{""});
  EXPECT_FALSE(permit_free(*permits));
  finish = true;
  EXPECT_TRUE(permit_returns(*permits, 1s));
}

// The probe client and the owner together: the client's request, served by dispatch from the
// stand-in broker's accept loop, gives the compiler's resident set as /proc reads it.
TEST(ResidentMemoryProbeOwner, TheClientIsAnsweredByTheOwner) {
  ProbeBroker broker;
  Activation active(broker);
  auto permits = std::make_shared<ProbePermits>(1);
  broker.hand_off = [&](const std::string& line, UniqueFd connection) {
    auto probe = ProbeBroker::probe_of(line);
    ASSERT_TRUE(probe);
    dispatch(active.owner, permits, *probe, std::move(connection));
  };
  const auto observed = broker.probe();
  ASSERT_TRUE(observed);
  const auto proc = platform::read_proc_memory(broker.compiler.pid());
  ASSERT_TRUE(proc && *proc && (*proc)->resident_bytes);
  EXPECT_GT(*observed, *(*proc)->resident_bytes / 2);
  EXPECT_LT(*observed, *(*proc)->resident_bytes * 2);
  EXPECT_TRUE(permit_returns(*permits, 150ms));
  // The same client after the build finished: no value.
  active.build_finished->store(true);
  EXPECT_FALSE(broker.probe());
}

}  // namespace
}  // namespace velmora::headless_jps::active_resident_memory::native
