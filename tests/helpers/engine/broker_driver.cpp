// The engine's broker client for end-to-end scenarios that run inside a private mount namespace,
// where the test process cannot see the account home. Every command takes the project root and
// uses the account database's home, as the broker does.
//
// Usage: broker_driver COMMAND PROJECT_ROOT [ARGS]
//   status                 prints the live Status (the wire JSON); exit 1 with the error
//   await PHASE SECONDS    polls Status until its phase is PHASE (a wire name), then prints it;
//                          exit 1 with the last answer when the time runs out
//   fence                  prints the durable fence (its JSON) or "none"
//   await-fence PHASE SECONDS   polls the fence file until its phase is PHASE (a wire name)
//   stop                   sends Stop and prints the response's kind; exit 1 with the error
//   artifacts              prints one line for each ownership artifact present: token, fence,
//                          marker, socket
//   gate-path              prints the path of the project's RAvuz/compiler gate file

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "headless_jps/broker_paths.hpp"
#include "headless_jps/broker_token.hpp"
#include "headless_jps/broker_transport.hpp"
#include "headless_jps/fence_file.hpp"
#include "headless_jps/live_status.hpp"
#include "headless_jps/ravuz_guard.hpp"
#include "headless_jps/status_records.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::headless_jps;
using namespace std::chrono_literals;

namespace {

int usage() {
  std::fputs("usage: broker_driver status|await|fence|await-fence|stop|artifacts|gate-path PROJECT_ROOT [ARGS]\n",
             stderr);
  return 2;
}

std::string status_text(const std::expected<HeadlessJpsStatus, std::string>& status) {
  if (!status) return "error: " + status.error();
  auto encoded = encode_status(*status);
  return encoded ? *encoded : "error: " + encoded.error().text();
}

// The fence's JSON, "none" when absent, or the reader's error.
std::string fence_text(const BrokerPaths& paths, const fs::path& root, std::string* phase = nullptr) {
  auto read = read_durable_broker_fence(paths.fence_path, root);
  if (!read) return "error: " + read.error().text();
  if (!*read) return "none";
  if (phase) *phase = std::string(wire_name((*read)->fence.phase));
  auto encoded = encode_durable_broker_fence((*read)->fence);
  return encoded ? *encoded : "error: " + encoded.error().text();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  std::error_code error;
  const fs::path root = fs::canonical(argv[2], error);
  if (error) {
    std::fprintf(stderr, "broker_driver: cannot resolve %s\n", argv[2]);
    return 2;
  }
  auto paths = broker_paths_without_state_directory_creation(root);
  if (!paths) {
    std::fprintf(stderr, "broker_driver: %s\n", paths.error().text().c_str());
    return 2;
  }
  if (command == "status" && argc == 3) {
    const auto status = live_broker_status(root, std::nullopt);
    std::printf("%s\n", status_text(status).c_str());
    return status ? 0 : 1;
  }
  if ((command == "await" || command == "await-fence") && argc == 5) {
    const std::string phase = argv[3];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    std::string last;
    do {
      if (command == "await") {
        const auto status = live_broker_status(root, std::nullopt);
        last = status_text(status);
        if (status && kPhaseNames[static_cast<std::size_t>(status->phase)] == phase) {
          std::printf("%s\n", last.c_str());
          return 0;
        }
      } else {
        std::string seen;
        last = fence_text(*paths, root, &seen);
        if (seen == phase) {
          std::printf("%s\n", last.c_str());
          return 0;
        }
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    std::printf("%s\n", last.c_str());
    return 1;
  }
  if (command == "fence" && argc == 3) {
    std::printf("%s\n", fence_text(*paths, root).c_str());
    return 0;
  }
  if (command == "stop" && argc == 3) {
    auto token = read_broker_token(*paths);
    if (!token) {
      std::printf("error: %s\n", token.error().text().c_str());
      return 1;
    }
    BrokerWireRequest request;
    request.token = *token;
    request.body = BrokerWireRequest::Stop{RestartCheckpointDisposition::Invalidate};
    const auto response = send_wire_request(*paths, root, request, std::chrono::steady_clock::now() + 60s);
    if (!response) {
      std::printf("error: %s\n", response.error().text().c_str());
      return 1;
    }
    std::printf("stop answered\n");
    return 0;
  }
  if (command == "artifacts" && argc == 3) {
    if (fs::exists(fs::symlink_status(paths->token_path))) std::printf("token\n");
    if (fs::exists(fs::symlink_status(paths->fence_path))) std::printf("fence\n");
    if (fs::exists(fs::symlink_status(paths->shutdown_marker_path))) std::printf("marker\n");
    if (fs::exists(fs::symlink_status(paths->socket_path))) std::printf("socket\n");
    return 0;
  }
  if (command == "gate-path" && argc == 3) {
    std::printf("%s\n", ravuz_guard::gate_path(*paths).c_str());
    return 0;
  }
  return usage();
}
