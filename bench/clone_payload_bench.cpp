// An account clone of a large project (no database) through the engine against the same work by
// hand: `transfer prepare-account-clone` and `transfer apply-account-clone` (clone-v2) against
// `zip -qr`, `age -r`, `age -d` and `unzip -q` on the same tree. Prints both wall times, their
// ratio, the peak resident size of each engine command beside that of an engine run that does
// nothing, and the load average.
// Usage: clone_payload_bench <path of Velmora> [MiB, default 2048] [files, default 50000]
// Needs zip, unzip, age and age-keygen; everything it makes lives in a scratch folder.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "latency_support.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::fail("clone_payload_bench", what); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The command goes through the shell, so callers quote paths that may hold spaces, such as 'Bench
// Project'. Any status other than 0 ends the benchmark, since a failed step would make the timing
// meaningless.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

struct Finished {
  std::string out;
  double seconds = 0;
  // Taken from ru_maxrss, which Linux reports in KiB.
  long peak_kib = 0;
};

// Runs the engine to its end, keeping its standard output and its peak resident size.
Finished run_engine(const std::string& engine, std::vector<std::string> args, const fs::path& home) {
  velmora::platform::SpawnRequest request;
  request.program = engine;
  request.argv = {"Velmora"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  for (const std::string& entry : velmora::platform::current_environment()) {
    // The inherited HOME is left out and the scratch one added after the loop, so the engine sees
    // exactly one. The test includes the '=', so that a variable such as HOMEPAGE is kept.
    if (!entry.starts_with("HOME=")) request.env.push_back(entry);
  }
  request.env.push_back("HOME=" + home.string());
  request.err = velmora::platform::Stdio::inherit();
  const auto start = Clock::now();
  auto child = velmora::platform::spawn(request);
  if (!child) die(child.error().text());
  Finished finished;
  char buffer[65536];
  // Output is drained to its end before the wait: an engine that filled the pipe would block on
  // its write, and waiting first would then never return.
  for (ssize_t got; (got = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;) {
    finished.out.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  rusage usage{};
  // Unlike waitpid, wait4 also hands back the resource usage of this one child, so the peaks of
  // separate engine runs do not mix.
  if (::wait4(child->pid, &status, 0, &usage) != child->pid) die("wait4 failed");
  finished.seconds = seconds_since(start);
  finished.peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("engine failed: " + args[1]);
  return finished;
}

// Each line is split at its first '=', so a value may itself hold one: "k=ab=c" gives "ab=c". A
// line without any '=' maps to itself, a repeated key keeps its first value, and a last line
// without a newline is still read.
std::map<std::string, std::string> key_values(const std::string& out) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    values.emplace(line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

// Text-like contents (words of a small vocabulary), so that deflate has work like a project's.
void make_project(const fs::path& root, std::uint64_t total_bytes, std::uint64_t files) {
  const std::vector<std::string> words = {"policy",  "account", "return", "function", "var",    "if",
                                          "else",    "premium", "period", "uses",     "gw.api", "new",
                                          "<entity", "/>",      "{",      "}",        "\n",     "    "};
  // The fixed seed gives the same contents for the same sizes on every run, so that results can be
  // compared between runs.
  std::mt19937 generator(42);
  fs::create_directories(root / "modules/configuration");
  std::ofstream(root / "modules/configuration/product.properties") << "product=bench\n";
  // The division rounds down: 2048 MiB over 50000 files is 42949 bytes each, 33648 bytes short of
  // the full total.
  const std::uint64_t per_file = total_bytes / files;
  std::string contents;
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path directory = root / "src" / ("pkg" + std::to_string(i / 100));
    // A directory holds 100 files and is made just before its first one: File200 creates pkg2,
    // which then takes the files up to File299.
    if (i % 100 == 0) fs::create_directories(directory);
    contents.clear();
    while (contents.size() < per_file) {
      contents += words[generator() % words.size()];
      contents += ' ';
    }
    // The last word can run past the wanted size, so the excess is cut off and the files all have
    // exactly the same length.
    contents.resize(per_file);
    std::ofstream(directory / ("File" + std::to_string(i) + ".gs"), std::ios::binary) << contents;
  }
}

}  // namespace

// Runs the hand-made pipeline first, then the engine on the same tree. The engine part plays both
// devices on one machine: state directory S is the source and T the target. The keys that each one
// prints when it is initialised are passed to the other's command, and the ciphertext is read
// where prepare left it, so no transfer time is included.
int main(int argc, char** argv) {
  if (argc < 2) die("usage: clone_payload_bench <path of Velmora> [MiB] [files]");
  const std::string engine = argv[1];
  const std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 2048;
  const std::uint64_t files = argc > 3 ? std::stoull(argv[3]) : 50'000;
  bench::Scratch scratch("velmora-clone-bench");
  const fs::path home = scratch.root / "home";
  fs::create_directories(home);
  const fs::path project = scratch.root / "Bench Project";
  make_project(project, mib << 20, files);
  std::printf("project: %llu MiB in %llu files\n", static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(files));

  // By hand.
  shell("age-keygen -o " + (scratch.root / "identity.txt").string() + " 2>/dev/null");
  shell("age-keygen -y " + (scratch.root / "identity.txt").string() + " > " + (scratch.root / "recipient.txt").string());
  std::string recipient;
  // Reading one word drops the trailing newline, which would otherwise break the age command line
  // built from it.
  std::ifstream(scratch.root / "recipient.txt") >> recipient;
  const fs::path by_hand = scratch.root / "by-hand";
  fs::create_directories(by_hand / "dest");
  // The load is sampled before each side's timed work, so a reader can tell whether the two ran
  // under similar conditions.
  const double hand_load = bench::one_minute_load();
  auto start = Clock::now();
  shell("cd '" + scratch.root.string() + "' && zip -qr '" + (by_hand / "clone.zip").string() + "' 'Bench Project'");
  shell("age -r " + recipient + " -o '" + (by_hand / "clone.age").string() + "' '" + (by_hand / "clone.zip").string() + "'");
  shell("age -d -i '" + (scratch.root / "identity.txt").string() + "' -o '" + (by_hand / "out.zip").string() + "' '" +
        (by_hand / "clone.age").string() + "'");
  shell("unzip -q '" + (by_hand / "out.zip").string() + "' -d '" + (by_hand / "dest").string() + "'");
  const double hand = seconds_since(start);
  // Frees the space of the archives and the unpacked copy before the engine writes its own.
  fs::remove_all(by_hand);

  // Through the engine.
  const auto s = key_values(run_engine(engine, {"transfer", "init-device", "--state-dir", (scratch.root / "S").string(),
                                                "--device-id", "0c8a7d2e-5b1f-4c3a-9e6d-1f2a3b4c5d6e"},
                                       home)
                                .out);
  // Initialising the target device serves twice: its output supplies the target's keys, and its
  // peak memory stands for an engine run without any payload.
  const auto idle = run_engine(engine, {"transfer", "init-device", "--state-dir", (scratch.root / "T").string(),
                                        "--device-id", "7e6d5c4b-3a29-4816-a7f5-e4d3c2b1a098"},
                               home);
  const auto t = key_values(idle.out);
  const double ours_load = bench::one_minute_load();
  const auto prepared = run_engine(
      engine,
      {"transfer", "prepare-account-clone", "--state-dir", (scratch.root / "S").string(), "--project-root",
       project.string(), "--target-encryption-public-key", t.at("encryption_public_key"), "--clone-request-id",
       "bench-request", "--source-account-device-id", "0c8a7d2e-5b1f-4c3a-9e6d-1f2a3b4c5d6e",
       "--target-account-device-id", "7e6d5c4b-3a29-4816-a7f5-e4d3c2b1a098", "--source-ide-instance-id", "bench"},
      home);
  // Prepare prints a JSON record, unlike init-device with its key=value lines; other output would
  // throw here and end the run.
  const auto record = nlohmann::ordered_json::parse(prepared.out);
  // Rebuilds the description that the target would receive, mostly from fields of the prepare
  // record. The request and device ids repeat those given to both commands, so a change to one of
  // them has to be made in each place.
  nlohmann::ordered_json downloaded = {{"clone_request_id", "bench-request"},
                                       {"source_device_id", "0c8a7d2e-5b1f-4c3a-9e6d-1f2a3b4c5d6e"},
                                       {"target_device_id", "7e6d5c4b-3a29-4816-a7f5-e4d3c2b1a098"},
                                       {"payload_version", "clone-v2"},
                                       {"ciphertext_sha256", record["ciphertext_sha256"]},
                                       {"plaintext_sha256", nullptr},
                                       {"manifest", record["manifest"]},
                                       {"manifest_signature", record["manifest_signature"]},
                                       {"source_transfer_fingerprint", record["source_transfer_fingerprint"]},
                                       {"target_transfer_fingerprint", record["target_transfer_fingerprint"]},
                                       {"size_bytes", record["size_bytes"]},
                                       {"chunk_size_bytes", record["chunk_size_bytes"]}};
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the engine opens it.
  std::ofstream(scratch.root / "downloaded.json") << downloaded.dump();
  fs::create_directories(scratch.root / "dest");
  const auto applied = run_engine(
      engine,
      {"transfer", "apply-account-clone", "--state-dir", (scratch.root / "T").string(), "--payload-json-path",
       (scratch.root / "downloaded.json").string(), "--ciphertext-file-path",
       record["ciphertext_file_path"].get<std::string>(), "--destination-root", (scratch.root / "dest").string(),
       "--clone-request-id", "bench-request", "--source-account-device-id", "0c8a7d2e-5b1f-4c3a-9e6d-1f2a3b4c5d6e",
       "--target-account-device-id", "7e6d5c4b-3a29-4816-a7f5-e4d3c2b1a098", "--expected-source-signing-public-key",
       s.at("signing_public_key_hex"), "--expected-source-transfer-fingerprint", s.at("signing_fingerprint"),
       "--expected-target-transfer-fingerprint", t.at("encryption_fingerprint")},
      home);
  // Only the two engine processes count, from spawn to exit; building the JSON between them does
  // not.
  const double ours = prepared.seconds + applied.seconds;
  std::printf("by hand (zip -qr, age -r, age -d, unzip -q): %.2f s (load %.1f)\n", hand, hand_load);
  // A ratio below 1 means that the engine was faster: 20 s + 22 s against 60 s by hand prints
  // 0.70x.
  std::printf("engine: prepare %.2f s + apply %.2f s = %.2f s (load %.1f): %.2fx\n", prepared.seconds,
              applied.seconds, ours, ours_load, ours / hand);
  // The last two figures subtract the idle run's peak, leaving what the payload work adds: 90000
  // KiB against an idle 30000 prints +60000.
  std::printf("peak resident: prepare %ld KiB, apply %ld KiB, an engine doing nothing %ld KiB: +%ld / +%ld KiB\n",
              prepared.peak_kib, applied.peak_kib, idle.peak_kib, prepared.peak_kib - idle.peak_kib,
              applied.peak_kib - idle.peak_kib);
  return 0;
}
