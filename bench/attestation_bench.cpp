// A RESCAN build under the real build controller, its builder attested (launcher, capture,
// engine reader) against the fake BuildMain's own main without attestation: the ratio of
// COMMIT to RESULT at 2,000 classes, and at one class the time the seal adds (p50).
// Run: attestation_bench [rounds]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_capability/child_environment.hpp"
#include "jps_launch/controller_compile.hpp"
#include "jps_compiler/controller_protocol.hpp"
#include "jps_launch/execution_launch.hpp"
#include "jps_launch/scoped_build_payload.hpp"
#include "platform/spawn.hpp"
#include "process/command_spec.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velmora;
using namespace velmora::headless_jps;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kIde = velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents";
const fs::path kJava = kIde / "jbr/Contents/Home/bin/java";
// The controller's arguments, the builder's command and the attestation channel are all given this
// same session id.
constexpr std::string_view kSession = "0d7c2b1e-5a3f-4c6d-9e8f-1a2b3c4d5e6f";

// Throws instead of asserting, so the calls placed inside its condition run in every build type,
// and a failure unwinds through the Child destructors up to the handler in main.
void require(bool condition, std::string_view what) {
  if (!condition) throw std::runtime_error(std::string(what));
}

// Owns one JVM process. When a failed check unwinds before wait() was called, the destructor kills
// and reaps the process, so no JVM outlives its build.
struct Child {
  platform::SpawnedChild child;
  ~Child() {
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // A reaped pid may be reused by the system, so it is cleared here to keep the destructor from
    // signalling a stranger.
    child.pid = -1;
    // Death by a signal becomes -1, which fails the callers' comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// With `piped` set, stdin and stdout are pipes for talking to the controller; otherwise stdin is
// null and stdout shares the log with stderr. The log descriptor is held by this function until
// the spawn has returned.
std::unique_ptr<Child> spawn_java(std::vector<std::string> arguments, bool piped, std::vector<platform::KeptFd> keep,
                                  const fs::path& log) {
  process::CommandSpec command(kJava.string());
  // The controller and the builder, attested or not, get the same JVM options, so these do not
  // tilt the ratio.
  command.append_args({"-Xshare:auto", "-XX:TieredStopAtLevel=1"});
  command.append_args(arguments);
  platform::SpawnRequest request = process::prepare_command(command);
  require(static_cast<bool>(apply_credential_free_child_environment(request)), "child environment");
  platform::UniqueFd err(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  request.in = piped ? platform::Stdio::pipe() : platform::Stdio::null();
  request.out = piped ? platform::Stdio::pipe() : platform::Stdio::from_fd(err.get());
  request.err = platform::Stdio::from_fd(err.get());
  request.keep = std::move(keep);
  auto spawned = platform::spawn(request);
  require(static_cast<bool>(spawned), "spawn");
  auto child = std::make_unique<Child>();
  child->child = std::move(*spawned);
  return child;
}

// A fresh project on disk for one build. Members are initialised in declaration order, and root
// needs dir just as system needs root, so the order must stay.
struct Project {
  velmora::testing::TempDir dir;
  // Only the temporary folder is canonicalised, because fs::canonical fails on a path that does
  // not exist and "project" is created later, in the constructor.
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path system = root / ".idea/settings/system/compile-server";
  execution_launch::JpsExecutionLaunch launch;

  explicit Project(int classes) {
    velmora::testing::write_build_project(root);
    velmora::testing::write_jps_project(root, {{"core", classes, {}}});
    fs::create_directories(system / "data/_temp_");
    launch = velmora::testing::fake_ide_execution_launch(kIde, root);
  }
};

// Waits up to 300 seconds for each line, not for the build as a whole. A timeout, a closed channel
// or a protocol error throws.
std::string next_line(ProtocolChannel& lines) {
  auto item = lines.pop(rt::Deadline::after(300s), rt::Interrupt{});
  require(std::holds_alternative<ProtocolItem>(item), "controller line");
  const auto* line = std::get_if<ProtocolLine>(&std::get<ProtocolItem>(item));
  require(line != nullptr, "controller protocol error");
  return line->text;
}

void expect_line(ProtocolChannel& lines, std::string_view expected) {
  const std::string line = next_line(lines);
  require(line == expected, fmt::format("expected {}, got {}", expected, line));
}

// One fresh RESCAN build; the seconds from COMMIT to RESULT.
double build_once(const fs::path& cache, int classes, bool attested) {
  // Declared before both children, so on unwinding they are killed before the project folder's
  // owner is destroyed.
  Project project(classes);
  auto arguments = project.launch.controller_arguments(cache, kSession);
  require(static_cast<bool>(arguments), "controller arguments");
  // JVM options must come before the main class, hence the insertion at the front.
  arguments->insert(arguments->begin(), {"-Xmx64m", "-XX:+UseSerialGC"});
  auto controller = spawn_java(*arguments, true, {}, project.dir / "controller.log");
  auto lines = make_protocol_channel();
  spawn_protocol_reader(std::move(controller->child.stdout_pipe), lines);
  const std::string port_line = next_line(*lines);
  require(port_line.starts_with("VLJPS\tPORT\t"), "port line");
  // The prefix is 11 characters long (5 + tab + 4 + tab), so a line ending in 40123 yields port
  // 40123.
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line.substr(11)));
  ResolvedBuildScope scope;
  scope.request_kind = "project_make";
  scope.target_types = {"all-modules"};
  scope.parameters = {{std::string(kExecutionSessionIdKey), "7"}};
  auto stage = render_scoped_build_payload(PayloadMode::Rescan, 0, {}, project.root, scope);
  require(static_cast<bool>(stage), "payload");
  require(static_cast<bool>(write_stage_payload(controller->child.stdin_pipe.get(), *stage)), "stage");

  auto command = project.launch.builder_command(port, kSession, "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
  require(static_cast<bool>(command), "builder command");
  std::vector<std::string> builder_arguments = {"-Dpreload.project.path=" + project.root.string(),
                                                "-Djna.boot.library.path=" + (kIde / "lib/jna/amd64").string(),
                                                "-Djna.nosys=true", "-Djna.noclasspath=true"};
  builder_arguments.insert(builder_arguments.end(), command->begin(), command->end());
  // Declared before the builder, so that on unwinding the builder is killed before the attestation
  // is destroyed.
  GuardedBuildMainAttestation guarded;
  std::vector<platform::KeptFd> keep;
  if (attested) {
    struct stat status {};
    require(::stat(project.root.c_str(), &status) == 0, "stat");
    auto created = BuildMainAttestation::create(project.root, {project.root / "core/out"}, std::string(kSession),
                                                std::string(64, 'c'), status.st_dev, project.root.relative_path());
    require(static_cast<bool>(created), "attestation channel");
    guarded.attestation = std::move(*created);
    // Has to precede the spawn, which consumes both the arguments and the kept descriptors. In a
    // plain build the arguments stay as they are and keep stays empty.
    require(static_cast<bool>(guarded.attestation->configure_builder(builder_arguments, keep, cache)), "configure");
  }
  auto builder = spawn_java(builder_arguments, false, keep, project.dir / "builder.log");
  BuildMainAttestation* channel = guarded.attestation.get();
  // Binding needs the builder's pid, so it can only follow the spawn.
  if (channel) require(static_cast<bool>(channel->bind_spawned_builder(builder->child.pid)), "bind");
  expect_line(*lines, "VLJPS\tREADY");
  expect_line(*lines, "VLJPS\tSTAGED");
  if (channel) {
    // Preload has to settle before the channel is armed, and arming comes before COMMIT, so
    // neither falls into the timed span.
    for (;;) {
      auto settled = channel->preload_settled();
      require(static_cast<bool>(settled), "preload");
      if (*settled) break;
      std::this_thread::sleep_for(1ms);
    }
    require(static_cast<bool>(channel->arm(GenerationWindowPurpose::Active)), "arm");
  }
  // Both builders idle at COMMIT, so neither measure counts the other's JVM start-up.
  std::this_thread::sleep_for(750ms);
  const auto commit = Clock::now();
  require(static_cast<bool>(write_commit(controller->child.stdin_pipe.get())), "commit");
  expect_line(*lines, "VLJPS\tDELIVERED");
  if (channel) {
    std::uint64_t bound = 0;
    // This handshake lies inside the timed span, so the 200 microsecond polling step is part of
    // the measured cost of attestation. Zero means that no bound has arrived yet.
    while (bound == 0) {
      auto pending = channel->pending_terminal_bound();
      require(static_cast<bool>(pending), "terminal bound");
      if (*pending)
        bound = **pending;
      else
        std::this_thread::sleep_for(200us);
    }
    require(static_cast<bool>(channel->acknowledge_terminal_bound(bound)), "ack");
    require(static_cast<bool>(channel->wait_final_terminal_bound(bound)), "final");
  }
  expect_line(*lines, "VLJPS\tRESULT\tSUCCESS");
  // The clock stops at RESULT, leaving out the exit of both JVMs and finish().
  const double seconds = std::chrono::duration<double>(Clock::now() - commit).count();
  require(controller->wait() == 0, "controller exit");
  const int builder_status = builder->wait();
  require(builder_status == 0, "builder exit");
  if (channel) {
    // finish() takes the builder's exit status, so it must come after wait().
    auto finished = channel->finish(builder_status);
    require(finished && *finished, "finish");
    // A successful build must have recorded at least one event per class, 2,000 for the large
    // project; fewer would mean the capture missed work.
    require((*finished)->own_events.size() >= static_cast<std::size_t>(classes), "own events");
  }
  return seconds;
}

// Needs at least one value and sorts its own copy. With an even count it takes the upper middle
// one: of four values, the third.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  velmora::testing::TempDir root;
  ValidatedBuildMainLaunch launch;
  launch.product_build = "IC-243.21565.193";
  launch.javac_executable = "/usr/lib/jvm/java-17-openjdk-amd64/bin/javac";
  launch.builder_classpath = velmora::testing::fake_ide_builder_libraries(kIde);
  std::atomic<bool> stop{false};
  // Compiled once, ahead of all rounds, so the compilation is in no measurement; every build then
  // uses the same cache directory.
  const auto compiled = ensure_controller_compiled(launch, root / "controller-cache", stop);
  if (!compiled) {
    std::fprintf(stderr, "%s\n", compiled.error().text().c_str());
    return 1;
  }
  try {
    for (int classes : {2000, 1}) {
      std::vector<double> ratios, added, plain_times, attested_times;
      for (int round = 0; round < rounds; ++round) {
        // Interleaved, the plain build first in even rounds.
        const bool plain_first = round % 2 == 0;
        // The third argument asks for attestation. In round 0 plain_first is true, so the first
        // build runs plain and the second attested; round 1 swaps them.
        const double first = build_once(compiled->cache_directory, classes, !plain_first);
        const double second = build_once(compiled->cache_directory, classes, plain_first);
        const double plain = plain_first ? first : second;
        const double attested = plain_first ? second : first;
        plain_times.push_back(plain);
        attested_times.push_back(attested);
        // Each ratio pairs two builds of the same round, and the printed figure is the median of
        // these ratios, not the ratio of the medians. A plain 2.0 s and an attested 2.1 s give
        // 1.05 and 100 ms added.
        ratios.push_back(attested / plain);
        added.push_back((attested - plain) * 1000);
      }
      std::printf("%d classes: COMMIT->RESULT plain %.1f ms, attested %.1f ms, ratio %.3fx, added p50 %.1f ms\n",
                  classes, median(plain_times) * 1000, median(attested_times) * 1000, median(ratios), median(added));
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "attestation_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
