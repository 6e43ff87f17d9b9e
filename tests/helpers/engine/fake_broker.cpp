// A project's build broker as the client sees it, on the engine's own broker code: it takes the
// ownership lock and the spawn/run lock, binds and listens on the project socket itself (so
// SO_PEERCRED names it), writes the token and a fence naming itself, and answers one line per
// connection. A Stop is answered with a settled status; then the socket, the token and the fence
// go and it exits.
//
// Usage: fake_broker PROJECT_ROOT ACCOUNT_HOME RECORD_FILE
//    or, started as the spawned broker (`headless-jps-broker ...`): prints its arguments, its
//    environment, whether it leads its session and its open descriptors to standard output (the
//    broker log), then exits 0.
// Environment: FAKE_BROKER_MODE = "answer" (default), "silent" (reads, never answers), "die"
// (exits after reading a request), "error-delivered" or "error-undelivered" (answers every
// request with an error whose request_delivered says so); FAKE_BROKER_WAITING = N: the first N
// Builds are answered "build_admission_waiting", later ones with a completed, delivered outcome;
// FAKE_BROKER_READY = 1: a Status is READY for Application "App" (else it is preloading);
// FAKE_BROKER_ATTEMPTED = 1: the fence records a Build whose request write was attempted;
// FAKE_BROKER_WITHDRAW_AFTER_STOP = 1: once it has answered a Stop with an error, the socket and
// the token go but the broker keeps its locks until killed, so a client that retries finds no
// endpoint and its last Stop failure stays the answered one.
// Each request line received is appended to RECORD_FILE; "ready\n" is printed once listening.

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "jps_state/broker_log.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/wire_framing.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/broker_fence_fixture.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::headless_jps;

namespace {

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "fake_broker: %s\n", text.c_str());
  std::exit(2);
}

template <typename T>
T must(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().text());
  return std::move(*result);
}

}  // namespace

// What a spawned broker was given, one line each.
int report_spawn(int argc, char** argv) {
  std::string line = "argv:";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  std::printf("%s\n", line.c_str());
  line = "env:";
  for (char** entry = environ; *entry != nullptr; ++entry) line += std::string(" ") + *entry;
  std::printf("%s\n", line.c_str());
  std::printf("session leader: %s\n", ::getsid(0) == ::getpid() ? "yes" : "no");
  line = "fds:";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) line += " " + entry.path().filename().string();
  std::printf("%s\n", line.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "headless-jps-broker") return report_spawn(argc, argv);
  if (argc != 4) die("usage: fake_broker PROJECT_ROOT ACCOUNT_HOME RECORD_FILE");
  const fs::path root = fs::canonical(argv[1]);
  const BrokerPaths paths = must(broker_paths(root, fs::path(argv[2])), "paths");
  const std::string record = argv[3];
  const char* mode_env = std::getenv("FAKE_BROKER_MODE");
  const std::string mode = mode_env ? mode_env : "answer";
  const char* waiting_env = std::getenv("FAKE_BROKER_WAITING");
  int waiting = waiting_env ? std::atoi(waiting_env) : 0;

  platform::UniqueFd ownership = must(open_private_lock_file(paths.lock_path), "lock");
  if (::flock(ownership.get(), LOCK_EX | LOCK_NB) != 0) die("ownership lock busy");
  platform::UniqueFd log = must(open_private_broker_log(paths.log_path), "log");
  must(begin_broker_log_run(log, paths.log_path), "log run");

  (void)::unlink(paths.socket_path.c_str());
  const auto address = must(platform::unix_socket_address(paths.socket_path), "address");
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const mode_t old_mask = ::umask(0177);
  if (::bind(listener.get(), address.get(), address.length) != 0) die("bind");
  ::umask(old_mask);
  if (::listen(listener.get(), 8) != 0) die("listen");
  const PrivatePathIdentity socket = must(broker_socket_identity(paths.socket_path), "socket identity");
  const std::string token = must(write_broker_token(paths), "token");

  fs::create_directories(root / ".idea/settings/system/compile-server");
  DurableBrokerFence fence = velmora::testing::stopping_broker_fence(root);
  fence.broker_socket = {paths.socket_path, socket.device, socket.inode};
  fence.broker = {static_cast<std::uint32_t>(::getpid()), platform::current_process_instance_id(::getpid()).value()};
  fence.phase = DurableBrokerPhase::Preloading;
  if (const char* attempted = std::getenv("FAKE_BROKER_ATTEMPTED"); attempted && std::string(attempted) == "1") {
    velmora::testing::record_attempted_request(fence);
    fence.phase = DurableBrokerPhase::Building;
    // The test that started it stands in for its controller, and pid 1 for its builder.
    fence.controller = DurableProcessIdentity{static_cast<std::uint32_t>(::getppid()),
                                              platform::current_process_instance_id(::getppid()).value()};
    fence.builder = DurableProcessIdentity{1, platform::current_process_instance_id(1).value()};
  }
  fence.compile_server = must(capture_durable_path_ownership(root, root / ".idea/settings/system/compile-server",
                                                             "JPS compile-server root", true),
                              "compile server");
  fence.output_roots = must(capture_durable_output_ownership(root, {root / "out"}), "outputs");
  auto handle = must(DurableBrokerFenceHandle::create(paths.fence_path, fence), "fence");
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    platform::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    WireLineReader reader(connection.get());
    auto line = read_bounded_wire_line_before(reader, kRequestLineBound, "broker request", std::chrono::seconds(2));
    if (!line) continue;
    std::ofstream(record, std::ios::app) << *line;
    if (mode == "silent") {
      ::pause();
      continue;
    }
    if (mode == "die") return 3;
    auto request = decode_broker_wire_request(*line);
    BrokerWireResponse response;
    if (!request || request->protocol != kBrokerProtocol || !constant_time_token_eq(request->token, token)) {
      response.body = BrokerWireResponse::Error{"unauthenticated broker request", false};
      (void)write_wire_response(connection.get(), response);
      continue;
    }
    if (mode == "error-delivered" || mode == "error-undelivered") {
      response.body = BrokerWireResponse::Error{"fake broker refused", mode == "error-delivered"};
      (void)write_wire_response(connection.get(), response);
      if (const char* withdraw = std::getenv("FAKE_BROKER_WITHDRAW_AFTER_STOP");
          withdraw && std::string(withdraw) == "1" && std::holds_alternative<BrokerWireRequest::Stop>(request->body)) {
        ::unlink(paths.socket_path.c_str());
        (void)remove_private_regular_file_if_present(paths.token_path, "broker token");
        for (;;) ::pause();
      }
      continue;
    }
    if (std::holds_alternative<BrokerWireRequest::Build>(request->body)) {
      if (waiting > 0) {
        --waiting;
        response.body = BrokerWireResponse::BuildAdmissionWaiting{"fake broker is waiting for memory", 2048};
      } else {
        HeadlessJpsBuildOutcome outcome;
        outcome.kind = HeadlessJpsBuildOutcome::Kind::Completed;
        outcome.stdout_text = "fake broker compiled\n";
        outcome.request_delivered = true;
        response.body = BrokerWireResponse::Build{outcome};
      }
      (void)write_wire_response(connection.get(), response);
      continue;
    }
    const bool stop = std::holds_alternative<BrokerWireRequest::Stop>(request->body);
    HeadlessJpsStatus status = HeadlessJpsStatus::unavailable(root, stop ? "stopped" : "preloading");
    if (!stop) {
      status.phase = HeadlessJpsPhase::Preloading;
      status.healthy = true;
      status.warnings.clear();
      if (const char* ready = std::getenv("FAKE_BROKER_READY"); ready && std::string(ready) == "1") {
        status.phase = HeadlessJpsPhase::Ready;
        status.ready = true;
        HeadlessJpsIdentity identity;
        identity.application_name = "App";
        status.identity = identity;
      }
    }
    response.body = BrokerWireResponse::Status{status};
    (void)write_wire_response(connection.get(), response);
    if (stop) {
      ::unlink(paths.socket_path.c_str());
      (void)remove_private_regular_file_if_present(paths.token_path, "broker token");
      (void)handle->clear();
      return 0;
    }
  }
}
