// The device identity's cryptography at its sizes of use, against what it stands beside:
//   age: encryption and decryption of one 1 GiB file, ours (in process, 1 MiB reads) against
//        Debian's `age` on the same file and key (decrypted output to /dev/null for both);
//   proofs: 10,000 request proofs through one `transfer request-signing-worker` against one-shot
//        `transfer sign-account-device-request` runs (per proof, and the worker's median).
// Usage: crypto_bench <path of Velmora> [one-shot runs, default 10000] [GiB, default 1]
// Needs /usr/bin/age and age-keygen; everything it makes lives in a scratch folder.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/age.hpp"
#include "platform/spawn.hpp"
#include "latency_support.hpp"
#include "scratch_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::fail("crypto_bench", what); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns the wait status from std::system, so 0 means that the shell ran and the command exited
// with 0; callers test only for that.
int run_shell(const std::string& command) { return std::system(command.c_str()); }

// Our encryption of `in` to `out`, reading 1 MiB at a time.
void our_encrypt(const velmora::crypto::age::Recipient& recipient, const std::string& in, const std::string& out) {
  const int input = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (input < 0 || output < 0) die("cannot open the age files");
  // The callback holds the descriptor by value and does not own it, so the output has to stay open
  // until finish has returned.
  auto encryptor = velmora::crypto::age::Encryptor::start(recipient, [output](std::string_view bytes) -> velmora::Status {
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(output, bytes.data(), bytes.size());
      if (wrote <= 0) return velmora::IoError::last();
      // A write may take only part of the bytes; dropping what was taken and looping keeps the
      // encrypted stream free of gaps.
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return velmora::ok();
  });
  if (!encryptor) die(encryptor.error().text());
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(input, buffer.data(), buffer.size());
    if (got < 0) die("read failed");
    if (got == 0) break;
    if (!encryptor->write(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) die("encryption failed");
  }
  // The age format marks its last chunk as final, so a file is complete only after finish; closing
  // the output earlier would leave one that does not decrypt.
  if (!encryptor->finish()) die("encryption failed");
  ::close(input);
  ::close(output);
}

// Pulls the encrypted file through a read callback, discards the plain bytes and returns how many
// there were, which the caller compares with the input size. Only the count is checked, not the
// content.
std::uint64_t our_decrypt(const velmora::crypto::age::Identity& identity, const std::string& in) {
  const int input = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (input < 0 || sink < 0) die("cannot open the age file");
  auto decryptor = velmora::crypto::age::Decryptor::open(identity, [input](std::span<char> buffer) -> velmora::Result<std::size_t> {
    // A read of 0 bytes is passed on as a count of 0, which is how end of file reaches the
    // decryptor; only a negative result becomes an error.
    const ssize_t got = ::read(input, buffer.data(), buffer.size());
    if (got < 0) return velmora::IoError::last();
    return static_cast<std::size_t>(got);
  });
  if (!decryptor) die(decryptor.error().text());
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = decryptor->next();
    if (!chunk) die(chunk.error().text());
    // Two layers are tested: a failed result has already ended the program above, while a
    // successful but empty one means that the stream is finished.
    if (!*chunk) break;
    if (::write(sink, (*chunk)->data(), (*chunk)->size()) != static_cast<ssize_t>((*chunk)->size())) die("write failed");
    total += (*chunk)->size();
  }
  ::close(input);
  ::close(sink);
  return total;
}

void age_comparison(const bench::Scratch& scratch, std::uint64_t gib) {
  const std::string plain = (scratch.root / "plain.bin").string();
  const std::string ours = (scratch.root / "ours.age").string();
  const std::string theirs = (scratch.root / "theirs.age").string();
  const std::string identity_file = (scratch.root / "identity.txt").string();
  const auto identity = *velmora::crypto::age::Identity::generate();
  {
    FILE* f = std::fopen(identity_file.c_str(), "w");
    std::fprintf(f, "%s\n", std::string(identity.text().view()).c_str());
    // Closing flushes the buffered identity line, which has to be on file before the age command
    // reads it below.
    std::fclose(f);
  }
  // Incompressible bytes, written once; the page cache then serves both readers alike.
  if (run_shell("head -c " + std::to_string(gib << 30) + " /dev/urandom > " + plain) != 0) die("cannot write the input");
  const std::string recipient = identity.recipient().text();
  run_shell("cat " + plain + " > /dev/null");

  for (int round = 0; round < 2; ++round) {
    // Sampled before the round's four timings; being a one-minute average, the second round's
    // figure can still include work from the first.
    const double load = bench::one_minute_load();
    auto start = Clock::now();
    // This time covers starting a shell and the age process as well as the encryption, whereas
    // ours runs inside this process.
    if (run_shell("age -r " + recipient + " -o " + theirs + " " + plain) != 0) die("age -r failed");
    const double theirs_encrypt = seconds_since(start);
    start = Clock::now();
    our_encrypt(identity.recipient(), plain, ours);
    const double ours_encrypt = seconds_since(start);
    start = Clock::now();
    if (run_shell("age -d -i " + identity_file + " " + theirs + " > /dev/null") != 0) die("age -d failed");
    const double theirs_decrypt = seconds_since(start);
    start = Clock::now();
    // The shift turns GiB into bytes, so 1 gives 1,073,741,824. The check sits inside the timed
    // span but costs nothing that matters beside the decryption.
    if (our_decrypt(identity, ours) != gib << 30) die("our decryption lost bytes");
    const double ours_decrypt = seconds_since(start);
    // Each reads the other's file too: the formats are one.
    if (our_decrypt(identity, theirs) != gib << 30) die("Debian's file did not decrypt");
    // The ratios are our time over age's, so 1.5 s against 3.0 s prints 0.50x, and a figure below
    // 1 means that ours was faster.
    std::printf("age %llu GiB round %d (load %.1f): encrypt ours %.2f s, age %.2f s (%.2fx); decrypt ours %.2f s, age %.2f s (%.2fx)\n",
                static_cast<unsigned long long>(gib), round + 1, load, ours_encrypt, theirs_encrypt,
                ours_encrypt / theirs_encrypt, ours_decrypt, theirs_decrypt, ours_decrypt / theirs_decrypt);
  }
  std::filesystem::remove(plain);
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
}

// Copies the current environment with HOME replaced, so that child engines get the scratch home
// and not the user's. The old entry is dropped first because a duplicate name would leave it open
// which value wins; matching up to the equals sign keeps other names that merely begin with HOME.
std::vector<std::string> environment_with_home(const std::string& home) {
  std::vector<std::string> env;
  for (const auto& entry : velmora::platform::current_environment()) {
    if (!entry.starts_with("HOME=")) env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  return env;
}

velmora::platform::SpawnRequest engine_request(const std::string& engine, std::vector<std::string> argv,
                                               const std::vector<std::string>& env) {
  velmora::platform::SpawnRequest request;
  request.program = engine;
  request.argv = std::move(argv);
  request.env = env;
  // Output is discarded by default so that the children's text does not mix with the figures; the
  // worker's request replaces this with a pipe.
  request.out = velmora::platform::Stdio::null();
  return request;
}

// Waits through the pidfd and reaps the child. An interrupted wait is repeated, and a child ended
// by a signal yields -1, so callers that compare with 0 treat it as a failure too.
int wait_for(velmora::platform::SpawnedChild& child) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) die("waitid failed");
  }
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

// Creates one device identity, then times the same request signed by a long-lived worker and by a
// new process for each proof. Both use the same state folder, so init-device has to succeed before
// either starts.
void proof_comparison(const bench::Scratch& scratch, const std::string& engine, int one_shot_runs) {
  const std::string home = (scratch.root / "home").string();
  const std::string state = (scratch.root / "state").string();
  std::filesystem::create_directories(home);
  const auto env = environment_with_home(home);
  // Takes the place of a body hash: 64 hex digits is the length of a SHA-256, and no real body is
  // hashed here.
  const std::string body(64, 'e');
  {
    auto child = velmora::platform::spawn(engine_request(
        engine, {"Velmora", "transfer", "init-device", "--state-dir", state, "--device-id",
                 "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
        env));
    if (!child || wait_for(*child) != 0) die("init-device failed");
  }

  constexpr int kWorkerProofs = 10'000;
  const double worker_load = bench::one_minute_load();
  velmora::platform::SpawnRequest request = engine_request(
      engine, {"Velmora", "transfer", "request-signing-worker", "--state-dir", state, "--parent-pid",
               std::to_string(::getpid())},
      env);
  request.in = velmora::platform::Stdio::pipe();
  request.out = velmora::platform::Stdio::pipe();
  request.err = velmora::platform::Stdio::inherit();
  auto worker = velmora::platform::spawn(request);
  if (!worker) die(worker.error().text());
  // The worker protocol is one JSON object a line, so the closing newline is needed to end the
  // request. Method, path and body hash equal the one-shot arguments further down, which keeps the
  // two sides comparable.
  const std::string line = R"({"id":"6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","kind":"account","method":"GET",)"
                           R"("path_and_query":"/v1/account/profile","body_sha256":")" + body + "\"}\n";
  std::vector<double> latencies;
  latencies.reserve(kWorkerProofs);
  std::string pending;
  char buffer[4096];
  // The clock starts after the spawn, so creating the process is not counted, but any start-up the
  // worker still has to do falls into the first proof.
  const auto worker_start = Clock::now();
  for (int i = 0; i < kWorkerProofs; ++i) {
    const auto start = Clock::now();
    // Only one request is outstanding at a time: the next is written after the previous answer has
    // been read, so the pipes cannot fill up and block both sides.
    if (::write(worker->stdin_pipe.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
    // An answer may arrive in several reads, so bytes gather in pending until a newline shows that
    // a whole line is there.
    while (pending.find('\n') == std::string::npos) {
      const ssize_t got = ::read(worker->stdout_pipe.get(), buffer, sizeof buffer);
      if (got <= 0) die("the worker ended");
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string response = pending.substr(0, pending.find('\n'));
    // The extra 1 removes the newline: a 300-byte answer takes 301 bytes out, and anything read
    // beyond it stays for the next pass.
    pending.erase(0, response.size() + 1);
    if (response.find("\"proof\":{") == std::string::npos) die("the worker refused: " + response);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double worker_total = seconds_since(worker_start);
  // Closing the pipe gives the worker end of input, its only cue here to exit; waiting with the
  // pipe still open could block forever.
  worker->stdin_pipe.reset();
  if (wait_for(*worker) != 0) die("the worker failed");
  // The percentiles below are read by index and need sorted values: with 10,000 proofs the median
  // is element 5,000 and p99 is element 9,900.
  std::sort(latencies.begin(), latencies.end());

  const double one_shot_load = bench::one_minute_load();
  const auto one_shot_start = Clock::now();
  for (int i = 0; i < one_shot_runs; ++i) {
    // Every run pays for process start, loading the identity state and exit, and runs follow one
    // another without overlap, so the total divided by the runs is the cost of one proof.
    auto child = velmora::platform::spawn(engine_request(
        engine, {"Velmora", "transfer", "sign-account-device-request", "--state-dir", state, "--method", "GET",
                 "--path-and-query", "/v1/account/profile", "--body-sha256", body},
        env));
    if (!child || wait_for(*child) != 0) die("a one-shot proof failed");
  }
  const double one_shot_total = seconds_since(one_shot_start);
  // Seconds over proofs times 1000 gives milliseconds: 2 s for 10,000 proofs is 0.2 ms. Against a
  // one-shot cost of 5 ms, the last line would then print 25.0x.
  const double worker_per_proof = worker_total / kWorkerProofs * 1000;
  const double one_shot_per_proof = one_shot_total / one_shot_runs * 1000;
  std::printf("proofs: worker %d in %.2f s (load %.1f): %.3f ms per proof, median %.3f ms, p99 %.3f ms\n",
              kWorkerProofs, worker_total, worker_load, worker_per_proof, latencies[latencies.size() / 2],
              latencies[latencies.size() * 99 / 100]);
  std::printf("proofs: one-shot %d in %.2f s (load %.1f): %.3f ms per proof; the worker is %.1fx faster per proof\n",
              one_shot_runs, one_shot_total, one_shot_load, one_shot_per_proof, one_shot_per_proof / worker_per_proof);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: crypto_bench <path of Velmora> [one-shot runs] [GiB]");
  const int one_shot_runs = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const std::uint64_t gib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  // Checked before any work, so a machine without age fails at once and not after the long proof
  // comparison.
  if (::access("/usr/bin/age", X_OK) != 0) die("Debian's age is not installed");
  bench::Scratch scratch("velmora-crypto-bench");
  proof_comparison(scratch, argv[1], one_shot_runs);
  age_comparison(scratch, gib);
  return 0;
}
