// Paired timings of the app's engine runner against the plainest way to run a child:
// 1. fetch (spawn, capture, decode) of `scan-processes --max-results 512` against fork/exec,
//    reading stdout and stderr to their end, and waitpid;
// 2. 256 MiB on each pipe under the 262,144-byte capture budgets against the plain read loop.
// Runs alternate between the two sides; medians are printed.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_client/process_scanner_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// fork/exec, drain both pipes with poll into a buffer (stdout kept, stderr dropped), waitpid.
double plainRun(const std::vector<std::string>& argv, bool keepStdout) {
  const auto start = Clock::now();
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string kept;
  std::vector<char> buffer(1 << 16);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (auto& fd : fds) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
      if (n <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open;
      } else if (keepStdout && &fd == &fds[0]) {
        kept.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <Velmora> <fake_engine>\n", argv[0]);
    return 2;
  }
  const std::string engine = argv[1];
  const std::string fake = argv[2];
  velmora::mac::ProcessScannerClient client(std::make_shared<velmora::mac::EngineCommandRunner>());

  std::vector<double> fetch, plain;
  for (int i = 0; i < 15; ++i) {
    auto start = Clock::now();
    const auto snapshot = client.fetch(engine, "", "", 512);
    if (!snapshot) return 1;
    fetch.push_back(seconds(start));
    plain.push_back(plainRun({engine, "scan-processes", "--max-results", "512"}, true));
  }
  std::printf("scan-processes --max-results 512: fetch median %.1f ms, plain median %.1f ms, ratio %.2f\n",
              median(fetch) * 1e3, median(plain) * 1e3, median(fetch) / median(plain));

  const std::vector<std::string> flood{"out-bytes:268435456", "err-bytes:268435456"};
  std::vector<double> runner, loop;
  velmora::mac::EngineCommandRunner r;
  for (int i = 0; i < 5; ++i) {
    velmora::mac::EngineCommandRunRequest request;
    request.executableURL = fake;
    request.arguments = {"out-bytes:268435456", "err-bytes:268435456"};
    request.stdoutCaptureLimit = 262144;
    request.stderrCaptureLimit = 262144;
    auto start = Clock::now();
    if (!r.run(request)) return 1;
    runner.push_back(seconds(start));
    loop.push_back(plainRun({fake, flood[0], flood[1]}, false));
  }
  std::printf(
      "256 MiB per pipe, 262,144-byte budgets: runner median %.0f ms, plain read loop median %.0f ms, ratio %.2f\n",
      median(runner) * 1e3, median(loop) * 1e3, median(runner) / median(loop));
  return 0;
}
