// Paired timings of the account client's hot paths against the plainest tool doing the same:
// 1. `me` on the pooled transport, warm, against curl's own time of a request on a kept-alive
//    connection to the same fake account service; and the first `me` of a new transport, with
//    its TCP and TLS handshakes, against curl's time of its first request;
// 2. a proof through the warm request-signing worker (the fake engine as signer) against one JSON
//    line written to a long-lived `cat` and read back, and against a one-shot signer run;
// 3. Lease.replace of 1 KiB against write, fsync, rename and fsync of the directory.
// Each pair alternates its two sides; medians are printed with the load average.
//
// Run: account_client_bench <fake_account_service> <fake_engine> [rounds]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_dir.hpp"
#include "account_client/account_client.hpp"
#include "account_client/account_http_transport.hpp"
#include "engine_client/engine_device_proof_provider.hpp"
#include "engine_client/engine_request_signing_worker.hpp"
#include "private_state/private_local_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velmora::mac;

// Seconds as a double; the reports multiply by 1e3 to print milliseconds, the unit curl's times
// are converted to as well.
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy and needs at least one value. An even count gives the upper middle one: 30
// values read index 15, the sixteenth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts a program found through PATH; -1 leaves that stream inherited. The caller has to wait for
// the returned pid. dup2 clears the close-on-exec flag on the copy, so a pipe opened with
// O_CLOEXEC reaches the child only as its stream 0 or 1. If exec fails, _exit ends the child
// without flushing stdio buffers copied from the parent.
pid_t spawn(const std::vector<std::string>& argv, int in = -1, int out = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// curl's own time_total of each of `count` GETs of `url` on one connection.
std::vector<double> curlTimes(const std::string& url, const fs::path& ca, const std::string& token, int count) {
  // The doubled backslash leaves the two characters \n for curl, which turns them into the line
  // break between the times.
  std::vector<std::string> argv{
      "curl", "-s", "--cacert", ca.string(), "-H", "Authorization: Bearer " + token, "-w", "%{time_total}\\n"};
  // curl pairs each -o with one URL, so the option is repeated for every request; a body without
  // one would land in the pipe among the times.
  for (int i = 0; i < count; ++i) {
    argv.push_back(url);
    argv.push_back("-o");
    argv.push_back("/dev/null");
  }
  int pipeFds[2];
  // An empty result stands for failure here; callers compare the size with the count they asked
  // for.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, -1, pipeFds[1]);
  ::close(pipeFds[1]);
  // The parent has closed its write end by now, so the read loop ends when curl exits. With that
  // end still open it would wait forever.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  ::waitpid(pid, nullptr, 0);
  std::vector<double> times;
  std::istringstream lines(text);
  // Reading stops at the first text that is no number, which leaves fewer times than requests.
  for (double t; lines >> t;) times.push_back(t);
  return times;
}

std::string loadAverage() {
  std::string text = readFile("/proc/loadavg");
  // Cuts before the third space. For "0.50 0.40 0.30 1/200 1234" the finds give 4, 9 and 14, and
  // the first 14 characters are the three averages.
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <fake_account_service> <fake_engine> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string service = argv[1];
  const std::string fakeEngine = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  ::signal(SIGPIPE, SIG_IGN);

  const bench::Scratch scratch("account-client-bench");
  const fs::path& root = scratch.root;
  ::setenv("HOME", root.c_str(), 1);
  const fs::path state = root / "service";
  fs::create_directories(state);
  const std::string token = "at_bench";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before the service starts. Its access token is the one that both sides send.
  std::ofstream(state / "script.json") << R"({"users":[{"id":"u1","email":"ann@example.com","password":"pw"}],)"
                                       << R"("sessions":[{"access_token":")" << token
                                       << R"(","refresh_token":"rt_bench","user":"u1"}]})";
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t servicePid = spawn({service, state.string()}, -1, quiet);
  // Waits up to 200 times 25 ms, 5 seconds, for the service to write its port file.
  for (int i = 0; i < 200 && !fs::exists(state / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // If the port file never came, the text is empty, the port becomes 0 and the first `me` below
  // reports the failure.
  const std::string origin = "https://127.0.0.1:" + std::to_string(std::atoi(readFile(state / "port").c_str()));
  // Both sides trust this one certificate: the client through SSL_CERT_FILE, curl through
  // --cacert.
  const fs::path ca = state / "ca.pem";
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  // Collects failures from all sections. Once it is nonzero the later measurements are skipped,
  // but the closing load average is still printed.
  int status = 0;

  std::printf("load average before: %s\n", loadAverage().c_str());

  // 1. me, warm and first.
  {
    // This call is not timed: it opens the connection that the timed calls reuse.
    auto client = AccountClient::make(origin);
    if (!client || !client->me(token)) {
      std::fprintf(stderr, "me failed\n");
      status = 1;
    }
    std::vector<double> ours, theirs;
    // The sides alternate in batches because one curl run serves many requests. 200 rounds make 10
    // batches; the division drops a remainder, so 210 rounds also make 10.
    const int batch = 20;
    for (int r = 0; r < rounds / batch && status == 0; ++r) {
      for (int i = 0; i < batch; ++i) {
        const auto start = Clock::now();
        if (!client->me(token)) status = 1;
        ours.push_back(seconds(start));
      }
      // One request more than the batch, because the first is discarded below; that leaves 20
      // times on each side.
      auto curl = curlTimes(origin + "/v1/auth/me", ca, token, batch + 1);
      if (curl.size() != static_cast<std::size_t>(batch + 1)) status = 1;
      theirs.insert(theirs.end(), curl.begin() + 1, curl.end());  // the first has the handshake
    }
    if (status == 0)
      std::printf("me, kept-alive connection: client median %.3f ms, curl median %.3f ms, ratio %.2f\n",
                  median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs));

    // A fixed 30 rounds, whatever the argument says, as each sample on either side needs a
    // connection of its own.
    std::vector<double> firstOurs, firstTheirs;
    for (int r = 0; r < 30 && status == 0; ++r) {
      // A new transport has no connection to reuse, so the call below pays for the handshakes. It
      // is built before the clock starts.
      auto fresh = AccountClient::make(origin, std::make_shared<RedirectRejectingAccountHTTPTransport>());
      const auto start = Clock::now();
      if (!fresh || !fresh->me(token)) status = 1;
      firstOurs.push_back(seconds(start));
      auto curl = curlTimes(origin + "/v1/auth/me", ca, token, 1);
      if (curl.size() != 1) status = 1;
      firstTheirs.insert(firstTheirs.end(), curl.begin(), curl.end());
    }
    if (status == 0)
      std::printf("me, first with its handshake: client median %.3f ms, curl median %.3f ms, ratio %.2f\n",
                  median(firstOurs) * 1e3, median(firstTheirs) * 1e3, median(firstOurs) / median(firstTheirs));
  }
  ::kill(servicePid, SIGTERM);
  ::waitpid(servicePid, nullptr, 0);

  // 2. A proof through the warm worker, through cat, and one-shot.
  const std::string device = "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f";
  const std::string digest(64, 'e');
  std::vector<double> worker, cat;
  if (status == 0) {
    ::setenv("FAKE_ENGINE_ACTIONS", "sign-worker:answer", 1);
    // FAKE_ENGINE_ACTIONS has to be set before the first proof, since the worker process takes its
    // environment when it starts.
    EngineRequestSigningWorker signer(std::chrono::seconds(20), std::chrono::seconds(600));
    // An untimed proof, so that the timed ones meet a worker that is already running.
    if (!signer.proof(fakeEngine, "/state", "account", "GET", "/v1/account/devices", digest)) status = 1;
    int toCat[2], fromCat[2];
    if (::pipe2(toCat, O_CLOEXEC) != 0 || ::pipe2(fromCat, O_CLOEXEC) != 0) return 1;
    // cat gets only its two stream ends, as O_CLOEXEC drops the others at exec. If it also held
    // the write end of its own input, closing ours would bring no end of file and the wait after
    // the loop would hang.
    const pid_t catPid = spawn({"cat"}, toCat[0], fromCat[1]);
    ::close(toCat[0]);
    ::close(fromCat[1]);
    // Carries the same method, path and digest as the proofs, so both sides move a like request.
    // The read loop below depends on its final line break.
    const std::string line = R"({"id":"1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","kind":"account","method":"GET",)"
                             R"("path_and_query":"/v1/account/devices","body_sha256":")" +
                             digest + "\"}\n";
    std::string echoed;
    for (int i = 0; i < rounds && status == 0; ++i) {
      auto start = Clock::now();
      if (!signer.proof(fakeEngine, "/state", "account", "GET", "/v1/account/devices", digest)) status = 1;
      worker.push_back(seconds(start));
      start = Clock::now();
      // SIGPIPE is ignored, so writing to a cat that has died returns -1 and sets the status
      // instead of ending the bench.
      if (::write(toCat[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) status = 1;
      echoed.clear();
      char buffer[4096];
      // A read may return just part of the line, so the pieces are joined until the line break
      // arrives. End of file or an error also ends the wait.
      while (echoed.empty() || echoed.back() != '\n') {
        const ssize_t n = ::read(fromCat[0], buffer, sizeof buffer);
        if (n <= 0) {
          status = 1;
          break;
        }
        echoed.append(buffer, static_cast<std::size_t>(n));
      }
      cat.push_back(seconds(start));
    }
    ::close(toCat[1]);
    ::close(fromCat[0]);
    ::waitpid(catPid, nullptr, 0);
  }
  if (status == 0) {
    // The device id here matches the one in the rotation path below, so the answer fits the
    // request it is given for.
    const std::string answer = R"({"device_id":")" + device + R"(","timestamp":"2030-01-01T00:00:00Z","nonce":")" +
                               std::string(64, 'a') + R"(","signature":")" + std::string(128, 'b') + R"("})";
    ::setenv("FAKE_ENGINE_ACTIONS", ("out:" + answer + "\\n").c_str(), 1);
    EngineAccountDeviceRequestProofProvider provider(fakeEngine, "/state", std::make_shared<EngineCommandRunner>());
    const std::string rotation = "/v1/account/devices/" + device + "/request-signing-key-rotation";
    std::vector<double> oneShot;
    // At most 50 samples, since every one is a full signer run: 200 rounds give 50, 30 rounds give
    // 30.
    for (int i = 0; i < std::min(rounds, 50) && status == 0; ++i) {
      const auto start = Clock::now();
      if (!provider.proof("POST", rotation, digest, {})) status = 1;
      oneShot.push_back(seconds(start));
    }
    if (status == 0) {
      std::printf("proof, warm worker: median %.3f ms; JSON line through cat: median %.3f ms, ratio %.2f\n",
                  median(worker) * 1e3, median(cat) * 1e3, median(worker) / median(cat));
      std::printf("proof, one-shot signer run: median %.3f ms, %.1fx the warm worker's\n", median(oneShot) * 1e3,
                  median(oneShot) / median(worker));
    }
  }

  // 3. Lease.replace of 1 KiB against the plain sequence.
  if (status == 0) {
    const fs::path plain = root / "plain";
    fs::create_directories(plain);
    // The open directory serves the whole plain sequence: creating the file, renaming it, and
    // syncing the directory entry.
    const int plainDirectory = ::open(plain.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string data(1024, 'k');
    std::vector<double> lease, direct;
    // The timing happens inside the callback, so taking the exclusive access is not counted, just
    // the replacements made while it is held.
    const auto result =
        PrivateLocalStateDirectory((root / "private").string())
            .withExclusiveAccess(true, [&](PrivateLocalStateDirectory::Lease& held) -> PrivateLocalStateResult<bool> {
              for (int i = 0; i < rounds; ++i) {
                auto start = Clock::now();
                if (!held.replace("leaf", data, 4096)) return false;
                lease.push_back(seconds(start));
                start = Clock::now();
                // The rename removes this name in each round, so the file is created anew every
                // time, as a replacement through a temporary file requires.
                const int fd = ::openat(plainDirectory, "leaf.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                // The order is the point: the data is synced before the rename, so the final name
                // cannot come to stand for unwritten content after a crash, and the directory sync
                // then makes the rename itself last. The chain stops at the first step that fails.
                const bool ok =
                    fd >= 0 && ::write(fd, data.data(), data.size()) == 1024 && ::fsync(fd) == 0 && ::close(fd) == 0 &&
                    ::renameat(plainDirectory, "leaf.tmp", plainDirectory, "leaf") == 0 && ::fsync(plainDirectory) == 0;
                if (!ok) return false;
                direct.push_back(seconds(start));
              }
              return true;
            });
    ::close(plainDirectory);
    // Three layers, tested from the outside in: the access, the callback's result, and the bool
    // inside it, which must be true.
    if (!result || !*result || !**result) {
      status = 1;
    } else {
      std::printf("replace 1 KiB: Lease.replace median %.3f ms, write/fsync/rename/fsync median %.3f ms, ratio %.2f\n",
                  median(lease) * 1e3, median(direct) * 1e3, median(lease) / median(direct));
    }
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
  if (status != 0) std::fprintf(stderr, "a step failed\n");
  return status;
}
