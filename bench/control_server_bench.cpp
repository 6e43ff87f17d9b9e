// `Velmora serve-control` under peers that hold connections without finishing a request.
//
// Starts the engine's control server on a free loopback port with a fresh token file, then, for
// each phase, times `GET /health` on a new connection every 20 ms, alternately without and with
// the bearer token, from connect to the last byte of the answer:
//   quiet:    nothing else connected;
//   held:     64 connections that send nothing and 64 that send a request one byte a second,
//             each reopened as soon as the server closes it, so 128 are held open throughout;
//   flood:    16 peers sending commands with a wrong token, each on a new connection, as fast as
//             the 401 answers come.
// A probe is refused when it gets anything but 200, or no whole answer within 2 s.
// Prints, per phase and token, the probes, refused, median, p99 and max in ms, the reopenings
// of the held connections, the rate of 401 answers to the flood and the load average.
// Run: cmake --preset bench && cmake --build build-bench && build-bench/bench/control_server_bench
//      [BUILD_DIR [SECONDS]]   (BUILD_DIR holds src/main/Velmora; default: the build folder this
//      program was built in; SECONDS per phase, default 20)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "latency_support.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "control_server_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// One request on a new connection: the status, or 0 when no whole answer came within the limit.
int probe(std::uint16_t port, const std::string& request) {
  const auto until = Clock::now() + 2s;
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  int status = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd pfd{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(got));
      const auto end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto length_at = answer.find("Content-Length: ");
      if (length_at == std::string::npos || length_at > end) continue;
      const std::size_t length = std::strtoul(answer.c_str() + length_at + 16, nullptr, 10);
      if (answer.size() >= end + 4 + length) {
        status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
        break;
      }
    }
  }
  ::close(fd);
  return status;
}

// Keeps `silent` connections that send nothing and `trickling` ones that send a request a byte a
// second, reopening each as soon as the server closes it.
class HeldConnections {
 public:
  HeldConnections(std::uint16_t port, int silent, int trickling) : port_(port) {
    for (int i = 0; i < silent + trickling; ++i) held_.push_back({-1, i >= silent, 0});
    thread_ = std::thread([this] { run(); });
  }
  ~HeldConnections() {
    done_ = true;
    thread_.join();
    for (auto& h : held_) {
      if (h.fd >= 0) ::close(h.fd);
    }
  }
  long reopened() const { return reopened_.load(); }

 private:
  struct Held {
    int fd;
    bool trickles;
    std::size_t sent;
  };

  void run() {
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n";
    auto next_byte = Clock::now();
    while (!done_) {
      std::vector<pollfd> fds;
      for (auto& h : held_) {
        if (h.fd < 0) {
          h.fd = connect_to(port_);
          h.sent = 0;
          if (h.fd >= 0 && ++opened_ > static_cast<long>(held_.size())) ++reopened_;
        }
        fds.push_back({h.fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char sink[1024];
        if (::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
          ::close(held_[i].fd);
          held_[i].fd = -1;
        }
      }
      if (Clock::now() < next_byte) continue;
      next_byte += 1s;
      for (auto& h : held_) {
        if (h.fd < 0 || !h.trickles) continue;
        const char byte = request[h.sent % request.size()];
        if (::send(h.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++h.sent;
      }
    }
  }

  std::uint16_t port_;
  std::vector<Held> held_;
  std::atomic<bool> done_{false};
  long opened_ = 0;
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// `threads` peers that each send, on one new connection after another, a command with a wrong
// token as fast as the 401 answers come back.
class BadTokenFlood {
 public:
  BadTokenFlood(std::uint16_t port, int threads) {
    const std::string request =
        "POST /v1/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, request] {
        while (!done_) {
          if (probe(port, request) == 401) ++refused_;
        }
      });
    }
  }
  ~BadTokenFlood() {
    done_ = true;
    for (auto& thread : threads_) thread.join();
  }
  long refused() const { return refused_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> refused_{0};
  std::vector<std::thread> threads_;
};

struct Figures {
  std::vector<double> ms;
  int refused = 0;
};

void print(const char* phase, const char* token, Figures& f) {
  std::sort(f.ms.begin(), f.ms.end());
  const auto at = [&](double q) {
    if (f.ms.empty()) return 0.0;
    return f.ms[std::min(f.ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(f.ms.size())))];
  };
  std::printf("%-6s %-13s probes %4zu  refused %3d  median %6.2f ms  p99 %7.2f ms  max %7.2f ms\n", phase, token,
              f.ms.size() + static_cast<std::size_t>(f.refused), f.refused, at(0.5), at(0.99),
              f.ms.empty() ? 0.0 : f.ms.back());
}

void run_phase(const char* phase, std::uint16_t port, const std::string& token, std::chrono::seconds length) {
  const std::string bare = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string with_token =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  Figures figures[2];
  const auto until = Clock::now() + length;
  auto next = Clock::now();
  for (int i = 0; Clock::now() < until; ++i) {
    std::this_thread::sleep_until(next);
    next += 20ms;
    Figures& f = figures[i % 2];
    const auto start = Clock::now();
    const int status = probe(port, i % 2 == 0 ? bare : with_token);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (status == 200) {
      f.ms.push_back(ms);
    } else {
      ++f.refused;
    }
  }
  print(phase, "without token", figures[0]);
  print(phase, "with token", figures[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build =
      argc > 1 ? fs::canonical(argv[1]) : fs::canonical("/proc/self/exe").parent_path().parent_path();
  const std::chrono::seconds length(argc > 2 ? std::atoi(argv[2]) : 20);
  const fs::path engine = build / "src/main/Velmora";
  if (!fs::exists(engine)) die("build the engine first");

  const bench::Scratch scratch("velmora-control-bench");
  const fs::path& base = scratch.root;
  const fs::path tokens = base / "tokens";
  fs::create_directories(tokens);
  fs::permissions(tokens, fs::perms::owner_all);
  const std::uint16_t port = free_port();

  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string token_path = (tokens / "control.token").string();
  const std::string home = (base / "home").string();
  const std::string state = (base / "state").string();
  const pid_t server = ::fork();
  if (server < 0) die("fork");
  if (server == 0) {
    ::setenv("VELMORA_CONTROL_AUTH_TOKEN_FILE", token_path.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELMORA_SERVER_READINESS_STATE_DIR", state.c_str(), 1);
    ::execl(engine.c_str(), "Velmora", "serve-control", "--listen", listen.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto up_until = Clock::now() + 10s;
  while (probe(port, health) != 200) {
    if (Clock::now() > up_until) die("the control server did not come up");
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream token_file(tokens / "control.token");
  std::string token;
  std::getline(token_file, token);

  std::printf("serve-control on %s, %lld s a phase\n", listen.c_str(), static_cast<long long>(length.count()));
  run_phase("quiet", port, token, length);
  {
    HeldConnections held(port, 64, 64);
    std::this_thread::sleep_for(3s);  // every held connection open, the first ones past their limits
    run_phase("held", port, token, length);
    std::printf("held connections reopened after the server closed them: %ld\n", held.reopened());
  }
  {
    BadTokenFlood flood(port, 16);
    const auto start = Clock::now();
    run_phase("flood", port, token, length);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bad-token flood from 16 connections: %.0f answers of 401 a second\n",
                static_cast<double>(flood.refused()) / seconds);
  }
  std::printf("load average: %s\n", bench::load_average().c_str());

  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  std::printf("serve-control after SIGTERM: %s %d\n", WIFEXITED(status) ? "exit status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  return 0;
}
