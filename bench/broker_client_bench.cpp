// The broker client's Status exchange against a bare socket exchange, and the exact stop that
// every Build pays.
//
// Starts tests/helpers/engine/fake_broker for a fresh project under a private account home, then
// times, paired and interleaved, `live_broker_status` (paths, private state directory, token,
// fenced endpoint, peer proof, one Status line each way, decode) against a bare connect, write of
// the same request line, read of the reply line and close, to the same fake. Then times the exact
// stop of another project that never had a broker. Prints the p50, p90 and max of each, the p50
// ratio against its target (10x) and the load average.
// Run: cmake -B build -DVELMORA_BUILD_BENCH=ON && cmake --build build --target broker_client_bench
//      fake_broker && build/bench/broker_client_bench [FAKE_BROKER [PAIRS]]

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_client/live_status.hpp"
#include "jps_state/wire_framing.hpp"
#include "latency_support.hpp"
#include "platform/spawn.hpp"
#include "platform/unix_socket_address.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) { bench::fail("broker_client_bench", what); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One connection: the request line out, the reply line back.
bool bare_exchange(const platform::UnixSocketAddress& address, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, address.get(), address.length) != 0) return false;
  bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string reply;
  char chunk[8192];
  while (ok && (reply.empty() || reply.back() != '\n')) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0)
      ok = false;
    else
      reply.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok;
}

// A Zedorizid project: its product marker and a compile-server directory.
fs::path make_project(const fs::path& at) {
  fs::create_directories(at / ".idea/settings/system/compile-server");
  fs::create_directories(at / "modules/configuration");
  bench::write_text(at / "modules/configuration/product.properties", "product.name=bench\n");
  return fs::canonical(at);
}

void print(const char* name, const bench::Summary& s) {
  std::printf("%-28s n=%zu p50 %.3f ms  p90 %.3f ms  max %.3f ms\n", name, s.count, s.median_ms, s.p90_ms, s.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path fake = argc > 1 ? fs::path(argv[1]) : self.parent_path().parent_path() / "test-helpers/fake_broker";
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 2000;
  bench::Scratch scratch;
  const fs::path home = scratch.root / "home";
  fs::create_directories(home);
  const fs::path root = make_project(scratch.root / "project");

  platform::SpawnRequest request;
  request.program = fake.native();
  request.argv = {request.program, root.native(), home.native(), (scratch.root / "requests").native()};
  request.env = platform::current_environment();
  auto child = platform::spawn(request);
  if (!child) die("cannot start fake_broker: " + child.error().text());
  char ready[6] = {};
  if (::read(child->stdout_pipe.get(), ready, sizeof ready) != 6) die("fake_broker did not get ready");

  const auto paths = headless_jps::broker_paths(root, home);
  if (!paths) die(paths.error().text());
  headless_jps::BrokerWireRequest status_request;
  status_request.token = *headless_jps::read_broker_token(*paths);
  status_request.body = headless_jps::BrokerWireRequest::Status{};
  const std::string line = *headless_jps::encode_broker_request_line(status_request);
  const auto address = *platform::unix_socket_address(paths->socket_path);

  std::vector<double> client, bare;
  for (int i = 0; i < pairs; ++i) {
    // Alternate which goes first, so neither always meets a warmer cache.
    for (int half = 0; half < 2; ++half) {
      const auto start = Clock::now();
      if ((i + half) % 2 == 0) {
        if (!headless_jps::live_broker_status(root, home)) die("live_broker_status failed");
        client.push_back(ms_since(start));
      } else {
        if (!bare_exchange(address, line)) die("bare exchange failed");
        bare.push_back(ms_since(start));
      }
    }
  }
  const auto client_summary = bench::summarize(client);
  const auto bare_summary = bench::summarize(bare);
  print("live_broker_status", client_summary);
  print("bare connect/write/read", bare_summary);
  std::printf("p50 ratio %.2fx (target <= 10x)\n", client_summary.median_ms / bare_summary.median_ms);
  ::kill(child->pid, SIGKILL);

  const fs::path idle = make_project(scratch.root / "idle");
  const headless_jps::ExactStopContext context{headless_jps::exact_stale_recovery_services(), home};
  std::vector<double> stops;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    auto proof = headless_jps::stop_and_prove_exact_broker_settlement(
        idle, headless_jps::RestartCheckpointDisposition::Invalidate, context);
    if (!proof) die("exact stop failed: " + proof.error().text());
    (void)std::move(*proof).into_status();
    stops.push_back(ms_since(start));
  }
  print("exact stop, no broker ever", bench::summarize(stops));
  std::printf("load average %s\n", bench::load_average().c_str());
  return 0;
}
