// Build-memory admission under contention: N client processes (this program run again)
// share the registry of $HOME; each, M times, opens the app-local admission, acquires a
// reservation for its own project (heap H MiB, predicted physical claim 2H MiB, the
// platform's host total, optional deadline D ms), holds it T ms and drops it.
//
//   HOME=$(mktemp -d) build_memory_admission_bench [--processes N] [--rounds M] [--heap-mib H]
//       [--hold-ms T] [--deadline-ms D] [--prefill-records K]
//
// Prints one JSON object: admissions, failures (each failed round's error text), p50_ms,
// p95_ms and max_ms of the time from the call to the handle, and baseline_ms, the median
// time to write, fsync and rename a registry-sized file and fsync its directory there: the
// floor of one durable admission. --prefill-records first writes K other projects' records
// (owned by this process, so they stay live) to measure how latency grows with the registry.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "platform/host_memory_linux.hpp"
#include "process_scan/instance_id.hpp"

// One program plays two roles. The parent may first fill the registry, then spawns a copy of
// itself for each client, waits for them and prints the merged figures; a client runs its rounds
// and leaves its latencies and failures as a JSON file under $HOME/bench-results. The two share no
// memory, only the registry and that folder, so the parent empties and creates the folder before
// it spawns and reads it after the last client has ended. The baseline is timed last, when the
// clients no longer compete for the disk.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bma = velmora::build_memory_admission;
using Clock = std::chrono::steady_clock;

struct Options {
  int processes = 16;
  int rounds = 20;
  std::uint64_t heap_mib = 256;
  int hold_ms = 20;
  // Unset means that no deadline is passed at all; 0 is different, a deadline equal to the start
  // of the round.
  std::optional<int> deadline_ms;
  int prefill_records = 0;
  std::optional<int> client;  // internal: run as client number i
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: build_memory_admission_bench [--processes N] [--rounds M] [--heap-mib H] [--hold-ms T] "
               "[--deadline-ms D] [--prefill-records K]\n");
  std::exit(2);
}

// Flags come in pairs with a number: the value is taken before the flag's name is looked at, so a
// flag at the end of the line without one, or a negative value, ends in the usage text. A repeated
// flag keeps its last value.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage();
    const long value = std::strtol(argv[++i], nullptr, 10);
    if (value < 0) usage();
    if (flag == "--processes") {
      o.processes = static_cast<int>(value);
    } else if (flag == "--rounds") {
      o.rounds = static_cast<int>(value);
    } else if (flag == "--heap-mib") {
      o.heap_mib = static_cast<std::uint64_t>(value);
    } else if (flag == "--hold-ms") {
      o.hold_ms = static_cast<int>(value);
    } else if (flag == "--deadline-ms") {
      o.deadline_ms = static_cast<int>(value);
    } else if (flag == "--prefill-records") {
      o.prefill_records = static_cast<int>(value);
    } else if (flag == "--client") {
      o.client = static_cast<int>(value);
    } else {
      usage();
    }
  }
  return o;
}

fs::path home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr) {
    std::fprintf(stderr, "HOME must name the directory whose registry the benchmark uses\n");
    std::exit(2);
  }
  return h;
}

// Gives 64 hex digits, padded with zeros: 15 becomes sixty-two zeros and "10". Clients pass their
// index and prefill passes 1000000 and up, so the two ranges stay apart below a million clients.
std::string digest_of(std::uint64_t n) { return fmt::format("{:064x}", n + 1); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One client process: M acquisitions, written to results/<i>.json.
int run_client(const Options& o) {
  const int index = *o.client;
  const fs::path project = home() / "bench-projects" / std::to_string(index);
  fs::create_directories(project);
  const auto total = velmora::platform::read_physical_memory_bytes();
  nlohmann::ordered_json latencies = nlohmann::ordered_json::array();
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (int round = 0; round < o.rounds; ++round) {
    // The clock starts before the admission is opened, so both the latency and the deadline
    // include that step as well as the wait for the reservation.
    const auto started = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (o.deadline_ms) deadline = started + std::chrono::milliseconds(*o.deadline_ms);
    auto admission = bma::BuildMemoryAdmission::app_local();
    if (!admission || !total) {
      failures.push_back(admission ? total.error().text() : admission.error().text());
      continue;
    }
    // The host total goes from bytes to MiB by the shift: 17179869184 bytes (16 GiB) become 16384.
    // With the default heap of 256 the predicted claim is 512.
    const bma::WorkloadClaim claim{*total >> 20, o.heap_mib, 2 * o.heap_mib, {}, {}};
    auto reservation = admission->acquire_with_optional_claim(claim, digest_of(static_cast<std::uint64_t>(index)),
                                                              project, {}, deadline);
    const double latency = ms_since(started);
    if (!reservation) {
      failures.push_back(reservation.error().text());
      continue;
    }
    latencies.push_back(latency);
    // The reservation is held through this sleep and dropped when the loop body ends, before the
    // next round opens its own admission. Failed rounds skip the sleep and go straight on.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.hold_ms));
  }
  nlohmann::ordered_json out;
  out["latencies"] = std::move(latencies);
  out["failures"] = std::move(failures);
  // Written once, after the last round, so a client that dies earlier leaves no file, and the
  // parent counts that as a single failure.
  std::ofstream(home() / "bench-results" / fmt::format("{}.json", index)) << out.dump();
  return 0;
}

// Median of write + fsync + rename + directory fsync of `bytes` bytes in `directory`.
double baseline_ms(const fs::path& directory, std::size_t bytes) {
  const std::string data(bytes, 'x');
  const fs::path target = directory / ".bench-baseline";
  const fs::path temporary = directory / ".bench-baseline.tmp";
  // A rename is durable only once its directory has been synced, so the directory is kept open for
  // an fsync in each sample.
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<double> samples;
  for (int i = 0; i < 21; ++i) {
    const auto started = Clock::now();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure too, since a partly written file would make the sample too
    // cheap.
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0 ||
        ::rename(temporary.c_str(), target.c_str()) != 0 || ::fsync(dir) != 0) {
      std::fprintf(stderr, "baseline write failed: %s\n", std::strerror(errno));
      std::exit(1);
    }
    ::close(fd);
    samples.push_back(ms_since(started));
  }
  ::close(dir);
  fs::remove(target);
  std::sort(samples.begin(), samples.end());
  // With 21 samples the middle one is index 10, so no averaging of two values is needed.
  return samples[samples.size() / 2];
}

// Other projects' records owned by this process (live while the benchmark runs).
void prefill(const bma::AdmissionStore& store, int count) {
  const auto self = velmora::process_scan::current_process_instance_id(::getpid());
  auto locked = bma::LockedRegistry::begin_waiting(store);
  if (!locked || !self) {
    std::fprintf(stderr, "cannot prefill the registry\n");
    std::exit(1);
  }
  for (int i = 0; i < count; ++i) {
    bma::ReservationRecord r;
    r.id = bma::random_uuid().value();
    r.target_mebibytes = 1;
    r.admission_budget_mebibytes = 1;
    r.heap_target_mebibytes = 1;
    r.predicted_physical_claim_mebibytes = 1;
    r.profile_digest = digest_of(1000000 + static_cast<std::uint64_t>(i));
    r.project_root = fmt::format("/bench/other-projects/{}", i);
    r.owner = bma::ProcessBinding{static_cast<std::uint32_t>(::getpid()), *self};
    r.preparation_owner = r.owner;
    r.phase = bma::ReservationPhase::Prepared;
    r.created_at_unix_ms = bma::unix_time_millis();
    // The records gather in the locked state and go out in the single write below, so K of them
    // cost one registry write rather than K.
    locked->state().records.push_back(std::move(r));
  }
  if (auto written = locked->write(); !written) {
    std::fprintf(stderr, "cannot prefill the registry: %s\n", written.error().text().c_str());
    std::exit(1);
  }
  (void)locked->finish();
}

// Nearest rank on data that must already be sorted. For 320 latencies, p 0.95 gives 0.95 * 319 +
// 0.5 = 303.55, so index 303. An empty set yields 0, which is what the output shows when no round
// succeeded.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

int run_parent(const Options& o, const char* self_path) {
  auto admission = bma::BuildMemoryAdmission::app_local();
  if (!admission) {
    std::fprintf(stderr, "%s\n", admission.error().text().c_str());
    return 1;
  }
  const bma::AdmissionStore& store = *admission->store();
  // Keeps the prefilled records plus one per client within 4096: asking for 5000 with 16 clients
  // writes 4080. With 4096 clients or more the result is zero or negative and the prefill is
  // skipped.
  const int prefill_count = std::min(o.prefill_records, 4096 - o.processes);
  if (prefill_count > 0) prefill(store, prefill_count);
  // Files left by an earlier run with more clients or other settings must not be mistaken for this
  // run's results.
  fs::remove_all(home() / "bench-results");
  fs::create_directories(home() / "bench-results");

  std::vector<pid_t> children;
  for (int i = 0; i < o.processes; ++i) {
    std::vector<std::string> args = {self_path,
                                     "--client",
                                     std::to_string(i),
                                     "--rounds",
                                     std::to_string(o.rounds),
                                     "--heap-mib",
                                     std::to_string(o.heap_mib),
                                     "--hold-ms",
                                     std::to_string(o.hold_ms)};
    if (o.deadline_ms) args.insert(args.end(), {"--deadline-ms", std::to_string(*o.deadline_ms)});
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must be complete, deadline included,
    // before they are taken; a later insertion could move the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Passing the parent's environment on gives the clients the same HOME, and so the same
    // registry and results folder.
    if (::posix_spawn(&pid, self_path, nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start a client\n");
      return 1;
    }
    children.push_back(pid);
  }
  // Exit statuses are not looked at; a client that failed outright shows up below through its
  // missing or unreadable result file.
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);

  std::vector<double> latencies;
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (int i = 0; i < o.processes; ++i) {
    std::ifstream in(home() / "bench-results" / fmt::format("{}.json", i));
    // With exceptions turned off, a missing, empty or cut-off file comes back as a discarded value
    // instead of ending the whole run.
    const auto result = nlohmann::json::parse(in, nullptr, false);
    if (result.is_discarded()) {
      failures.push_back(fmt::format("client {} left no result", i));
      continue;
    }
    for (const auto& l : result["latencies"]) latencies.push_back(l.get<double>());
    for (const auto& f : result["failures"]) failures.push_back(f.get<std::string>());
  }
  fs::remove_all(home() / "bench-results");
  std::sort(latencies.begin(), latencies.end());

  // A registry-sized file: the registry as it stands with every client's record in it.
  bma::AdmissionState sized;
  {
    // The inner scope ends the locked registry's life once its state is copied, before the
    // baseline is timed. If it cannot be opened, the size rests on the client records added below
    // alone.
    auto locked = bma::LockedRegistry::begin_waiting(store);
    if (locked) sized = locked->state();
  }
  for (int i = 0; i < o.processes; ++i) {
    bma::ReservationRecord r;
    r.id = bma::random_uuid().value();
    r.target_mebibytes = r.admission_budget_mebibytes = o.heap_mib;
    r.heap_target_mebibytes = o.heap_mib;
    r.predicted_physical_claim_mebibytes = 2 * o.heap_mib;
    r.profile_digest = digest_of(static_cast<std::uint64_t>(i));
    r.project_root = (home() / "bench-projects" / std::to_string(i)).string();
    // The owner is a placeholder: this state is only encoded to learn its length and is never
    // written to the registry.
    r.owner = bma::ProcessBinding{1, digest_of(0)};
    r.preparation_owner = r.owner;
    sized.records.push_back(r);
  }
  const std::size_t registry_bytes = bma::encode_admission_state(sized).size();

  nlohmann::ordered_json out;
  out["admissions"] = latencies.size();
  out["failures"] = std::move(failures);
  out["p50_ms"] = percentile(latencies, 0.50);
  out["p95_ms"] = percentile(latencies, 0.95);
  out["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
  // Timed in the registry's own directory, so that the baseline meets the same filesystem as the
  // admissions it is compared with.
  out["baseline_ms"] = baseline_ms(store.directory, registry_bytes);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.client) return run_client(o);
  // The resolved path of the running binary lets the clients start whatever argv[0] held, even a
  // bare name found through PATH.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return run_parent(o, self.c_str());
}
