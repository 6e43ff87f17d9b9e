// The notification outboxes and the control server:
//   - admitting one lifecycle event for four channels, against its floor of six durable writes
//     (write, fsync, rename, directory fsync), on an empty outbox and with 1,000 admissions held
//     (each admission reads every manifest and record);
//   - draining 64 due Telegram records to a Bot API that answers in 20 ms, against 64 x 20 ms;
//   - /health latency (p99) while 16 connections flood the protected routes with bad tokens,
//     and the rate of their 401 answers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "scratch_dir.hpp"

#include "control/server.hpp"
#include "http/server.hpp"
#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/native_notifications.hpp"
#include "monitoring/notification_drain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::messaging::ChannelKind;

using bench::Scratch;

// Pads the decimal digits of `n` with zeros to 64 characters, so ids have one length whatever the
// count: 1000 becomes 60 zeros and then 1000. The same `n` gives the same id again, which the
// drain bench uses to acknowledge what it admitted.
std::string event_id(std::uint64_t n) {
  const std::string hex = std::to_string(n);
  return "lifecycle-" + std::string(64 - hex.size(), '0') + hex;
}

// Only the event id differs between messages, so the payload has the same size in each admission
// and the timings stay comparable.
velmora::messaging::OutboundMessage message_of(const std::string& id) {
  velmora::messaging::OutboundMessage message;
  message.body = "PolicyCenter (main): Server is ready after 74 s";
  message.message = "Zedorizid server is ready";
  message.source = "startup-monitor";
  message.event_type = velmora::bridge::MonitoringEventType::ServerReady;
  message.level = velmora::bridge::EventLevel::Info;
  message.project_root = "/work/policycenter";
  message.event_id = id;
  return message;
}

constexpr ChannelKind kFour[] = {ChannelKind::NativeMacos, ChannelKind::Telegram, ChannelKind::Webex,
                                 ChannelKind::Teams};

// Aborts on a failed admission, so that a quick failure can't be timed as a quick write.
void admit(const fs::path& root, std::uint64_t n, std::span<const ChannelKind> channels) {
  const std::string id = event_id(n);
  if (!velmora::monitoring::admit_lifecycle_notification_event(root, id, channels, message_of(id))) ::abort();
}

// Times one admission on an outbox that already holds about `held` of them. `n` keeps counting
// across refills, so no id is admitted twice, not even in a fresh folder.
void BM_AdmitForFourChannels(benchmark::State& state) {
  const auto held = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t n = 0;
  std::optional<Scratch> scratch;
  const auto refill = [&] {
    // Replaces the previous scratch folder, so the outbox starts from nothing and is filled back
    // to exactly `held` admissions.
    scratch.emplace();
    for (std::uint64_t i = 0; i < held; ++i) admit(scratch->root / "sessions", n++, kFour);
  };
  refill();
  std::uint64_t since_refill = 0;
  for (auto _ : state) {
    // The outbox keeps (nearly) its size: every admission adds four records.
    if (since_refill++ == std::max<std::uint64_t>(held / 20, 1)) {
      state.PauseTiming();
      refill();
      // Starts at 1, not 0, because the admission below already counts towards the new outbox.
      since_refill = 1;
      state.ResumeTiming();
    }
    admit(scratch->root / "sessions", n++, kFour);
  }
}
// Wall time, since an admission waits on the disk and CPU time would leave that wait out.
BENCHMARK(BM_AdmitForFourChannels)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: six small records written durably, one after the other.
void BM_SixDurableWrites(benchmark::State& state) {
  Scratch scratch;
  const std::string bytes(900, 'r');
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) {
      const fs::path temporary = scratch.root / ".record.tmp";
      // The names cycle through 64 targets, so from the 65th write on the rename replaces an
      // existing record.
      const fs::path target = scratch.root / ("record-" + std::to_string(n++ % 64) + ".json");
      // O_EXCL works with one fixed temporary name because the rename below has moved the previous
      // file away.
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // The order matters: the bytes are synced before the rename, so the final name can't come to
      // stand for a record whose data is not yet on disk.
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
          ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::abort();
      }
      // Syncing the file does not cover its directory entry; the rename itself is durable only
      // once the folder is synced too.
      const int dir = ::open(scratch.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dir);
      ::close(dir);
    }
  }
}
BENCHMARK(BM_SixDurableWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Bot API that confirms every message after `latency`.
class SlowBotApi final : public velmora::http::Handler {
 public:
  explicit SlowBotApi(std::chrono::milliseconds latency) : latency_(latency) {}
  velmora::http::ServerResponse on_request(velmora::http::ServerRequest) override {
    // Blocks the thread that runs the handler, so answers overlap only as far as the server calls
    // it from several threads.
    std::this_thread::sleep_for(latency_);
    return {200, {{"Content-Type", "application/json"}}, R"({"ok":true,"result":{"message_id":1}})"};
  }

 private:
  std::chrono::milliseconds latency_;
};

void BM_DrainSixtyFourTelegramRecords(benchmark::State& state) {
  // Port 0 lets the kernel pick a free port; the router below gets the resulting origin, so the
  // messages go to this local server.
  auto bot = velmora::http::RunningServer::start({"127.0.0.1", 0}, std::make_shared<SlowBotApi>(20ms));
  if (!bot) ::abort();
  velmora::config::AppConfig config;
  config.notifications.telegram.enabled = true;
  config.notifications.telegram.bot_token = "123:bench";
  config.notifications.telegram.chat_id = "42";
  const auto router = velmora::messaging::NotificationRouter::from_config(
      config.notifications, velmora::messaging::RouterOptions{bot->origin(), nullptr});
  if (!router) ::abort();
  constexpr ChannelKind kTelegram[] = {ChannelKind::NativeMacos, ChannelKind::Telegram};
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    const fs::path root = scratch.root / "sessions";
    // The app has shown its native notifications already: only the Telegram records are due.
    for (int i = 0; i < 64; ++i) {
      admit(root, n, kTelegram);
      if (!velmora::monitoring::acknowledge_native_macos_lifecycle_notification_in_state_dir(
              root, event_id(n), velmora::monitoring::NativeMacosLifecycleNotificationOutcome::Delivered,
              std::nullopt)) {
        ::abort();
      }
      // Advanced only after the acknowledgement, which must name the id just admitted. It runs on
      // across iterations: 0 to 63, then 64 to 127.
      ++n;
    }
    state.ResumeTiming();
    const auto report = velmora::monitoring::drain_with_router(*router, config, root);
    // A partial drain would look faster than it is, so anything but 64 deliveries ends the run
    // with an error.
    if (!report || report->delivered != 64) {
      state.SkipWithError("the drain did not deliver the 64 records");
      break;
    }
  }
  // 64 answers of 20 ms one after the other take 1,280 ms; a drain below that must have overlapped
  // its sends.
  state.counters["serial_floor_ms"] = 64 * 20;
}
BENCHMARK(BM_DrainSixtyFourTelegramRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One request on a new loopback connection; the status, or 0.
int exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  // A failed connection or a short send leaves the status at 0. MSG_NOSIGNAL turns a connection
  // closed by the server into an error instead of a SIGPIPE that would end the bench.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // "HTTP/1.1 " is 9 characters, so the status code fills offsets 9 to 11. More than 12 bytes
    // means the character after it has arrived too, and there `atoi` stops: "HTTP/1.1 401
    // Unauthorized" gives 401.
    if (got > 12) status = std::atoi(buffer + 9);
  }
  ::close(fd);
  return status;
}

// Fills the ingress that the router takes. Each handler returns an error, as the bench measures
// only /health and refused pushes.
class NoIngress final : public velmora::control::ControlIngress {
 public:
  velmora::Result<velmora::control::ControlCommandDispatch> handle_command(
      velmora::bridge::BotCommandEnvelope) const override {
    return velmora::VelmoraError::message("unused");
  }
  velmora::Result<velmora::bridge::ControlResponse> handle_push(velmora::bridge::PushEventEnvelope) const override {
    return velmora::VelmoraError::message("unused");
  }
  velmora::Result<velmora::bridge::ControlResponse> handle_status(velmora::bridge::StatusEventEnvelope) const override {
    return velmora::VelmoraError::message("unused");
  }
};

void BM_HealthUnderABadTokenFlood(benchmark::State& state) {
  auto server = velmora::http::RunningServer::start(
      {"127.0.0.1", 0},
      velmora::control::router(std::make_shared<NoIngress>(),
                               velmora::control::ControlCredential::of_token("bench-token-0123456789abcdefghijklmnop")),
      velmora::control::control_server_limits());
  if (!server) ::abort();
  const std::uint16_t port = server->port();
  const std::string bad =
      "POST /v1/events/push HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer wrong\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::string health = "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 16; ++i) {
      // The threads hold references to this iteration's `stop` and `refused`, so they must be
      // joined before the iteration ends. Other statuses, and the 0 of a failed exchange, are not
      // counted.
      flood.emplace_back([&] {
        while (!stop) refused += exchange(port, bad) == 401 ? 1 : 0;
      });
    }
    std::vector<double> latencies;
    const auto start = std::chrono::steady_clock::now();
    // Sends one /health request at a time, so the number of samples depends on how fast the
    // answers come. Each sample includes the connection's setup.
    while (std::chrono::steady_clock::now() - start < 3s) {
      const auto sent = std::chrono::steady_clock::now();
      if (exchange(port, health) != 200) state.SkipWithError("/health failed under the flood");
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    }
    stop = true;
    for (auto& thread : flood) thread.join();
    // Taken after the join, so refusals that arrive while the threads finish are matched by the
    // time they took.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    state.counters["health_p50_ms"] = latencies[latencies.size() / 2];
    // An index into the sorted samples: with 300 of them it is 297. Rounding down keeps it inside
    // the vector.
    state.counters["health_p99_ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["unauthorized_per_s"] = static_cast<double>(refused.load()) / seconds;
  }
}
// One iteration is one whole three-second flood. The counters are assigned, not summed, so they
// describe a single window, and they are the result rather than the iteration's time.
BENCHMARK(BM_HealthUnderABadTokenFlood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
