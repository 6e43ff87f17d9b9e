// The controller's BuildMain launcher in a real builder JVM: the test plays the broker with the
// attestation channel (the launch rewritten by configure_builder) and the build manager with the
// fake IDE's harness, which answers the builder's parameter request only once released.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_watch/generation_write_window.hpp"
#include "jps_capability/native_capture_artifact.hpp"
#include "platform/spawn.hpp"
#include "process/bounded_output.hpp"
#include "support/attested_builder.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kSession = "5b2c7e1a-90d4-4f3b-8a6e-1c2d3e4f5a6b";
// The parentheses matter: they give 64 copies of 'a', whereas braces would build a two-character
// string from the values 64 and 'a'.
const std::string kGeneration(64, 'a');

fs::path fake_ide() { return velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents"; }

// Inherited LC_ALL and LANG entries are dropped before the UTF-8 ones are added, because with
// duplicates it is unclear which entry a child would read. A JVM takes its file name encoding from
// the locale, and one test uses a project name with accented letters.
std::vector<std::string> utf8_environment() {
  std::vector<std::string> environment;
  for (const std::string& entry : platform::current_environment()) {
    if (!entry.starts_with("LC_ALL=") && !entry.starts_with("LANG=")) environment.push_back(entry);
  }
  environment.push_back("LC_ALL=C.UTF-8");
  environment.push_back("LANG=C.UTF-8");
  return environment;
}

// Close-on-exec keeps the log descriptor itself out of spawned processes; they get it as their
// stdout and stderr through the spawn request instead.
platform::UniqueFd open_log(const fs::path& path) {
  return platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// One builder run against a small project, its channel, harness and child.
class LauncherRun {
 public:
  explicit LauncherRun(const fs::path& cache, std::string project_name = "project") : cache_(cache) {
    root = fs::canonical(dir.path()) / project_name;
    system = root / ".idea/settings/system/compile-server";
    testing::write_build_project(root);
    // One module named core with a count of 3: the active build test later looks for its classes
    // C0, C1 and C2 under core/out.
    testing::write_jps_project(root, {{"core", 3, {}}});
    // The builder is started with this directory as java.io.tmpdir, so it has to exist beforehand.
    fs::create_directories(system / "data/_temp_");
  }
  ~LauncherRun() {
    // The check for a positive pid is essential, because kill() with -1 signals every process the
    // user may signal. Waiting after SIGKILL reaps the child and makes sure it has ended before
    // the members, including the temporary directory, are destroyed.
    if (builder_pid > 0) {
      ::kill(builder_pid, SIGKILL);
      ::waitpid(builder_pid, nullptr, 0);
    }
    if (harness_pid > 0) {
      ::kill(harness_pid, SIGKILL);
      ::waitpid(harness_pid, nullptr, 0);
    }
  }

  // Starts the harness, then the builder through the rewritten launch, and binds it (HELLO).
  void start() {
    // The assertions below return from this function alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    const fs::path ide = fake_ide();
    const fs::path java = ide / "jbr/Contents/Home/bin/java";
    std::vector<fs::path> harness_classpath = {velmora::testing::fake_ide_dir() / "harness/jps-harness.jar"};
    for (const fs::path& entry : testing::fake_ide_builder_libraries(ide)) harness_classpath.push_back(entry);
    const fs::path port_file = dir / "port";
    platform::SpawnRequest harness;
    harness.program = java.string();
    // The harness gets the same session id as the builder. It writes its port to one file and
    // waits for another, the hold file, before it answers the builder's request.
    harness.argv = {java.string(),
                    "-Xshare:auto",
                    "-XX:TieredStopAtLevel=1",
                    "-cp",
                    testing::class_path_text(harness_classpath),
                    "velmora.harness.BuildManagerHarness",
                    "--project",
                    root.string(),
                    "--external",
                    "--session",
                    kSession,
                    "--port-file",
                    port_file.string(),
                    "--hold-file",
                    hold_file().string()};
    harness.env = utf8_environment();
    auto harness_log = open_log(dir / "harness.out");
    // Both streams share one descriptor and therefore one file offset, so their output is appended
    // in turn and neither overwrites the other. The log must stay open until spawn() has run.
    harness.out = platform::Stdio::from_fd(harness_log.get());
    harness.err = platform::Stdio::from_fd(harness_log.get());
    auto spawned_harness = platform::spawn(harness);
    ASSERT_TRUE(spawned_harness) << spawned_harness.error().text();
    harness_pid = spawned_harness->pid;
    // The port is part of the builder's command line, so the builder cannot be launched until the
    // harness has published it. If the deadline passes, the assertion below prints the harness
    // log.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(port_file) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(port_file)) << testing::read_file(dir / "harness.out");
    const std::string port = testing::read_file(port_file);

    struct stat status {};
    ASSERT_EQ(::stat(root.c_str(), &status), 0);
    // The channel is told the device number and the root without its leading slash, so
    // /tmp/x/project becomes tmp/x/project. Native events carry device-relative paths, and this is
    // the prefix they are matched against.
    auto created = BuildMainAttestation::create(root, {root / "core/out"}, kSession, kGeneration, status.st_dev,
                                                root.relative_path());
    ASSERT_TRUE(created) << created.error().text();
    guarded.attestation = std::move(*created);

    std::vector<std::string> arguments = {java.string(),
                                          "-Xshare:auto",
                                          "-XX:TieredStopAtLevel=1",
                                          "-Djava.io.tmpdir=" + (system / "data/_temp_").string(),
                                          "-Dpreload.project.path=" + root.string(),
                                          "-Djna.boot.library.path=" + (ide / "lib/jna/amd64").string(),
                                          "-Djna.nosys=true",
                                          "-Djna.noclasspath=true",
                                          "-classpath",
                                          (ide / "plugins/java/lib/jps-launcher.jar").string(),
                                          "org.jetbrains.jps.cmdline.Launcher",
                                          testing::class_path_text(testing::fake_ide_builder_libraries(ide)),
                                          "org.jetbrains.jps.cmdline.BuildMain",
                                          "127.0.0.1",
                                          port,
                                          kSession,
                                          system.string()};
    // Filled by configure_builder() with the descriptors the builder must inherit. They have to
    // reach the spawn request, or the child would start without its end of the channel.
    std::vector<platform::KeptFd> keep;
    auto configured = channel().configure_builder(arguments, keep, cache_);
    ASSERT_TRUE(configured) << configured.error().text();
    platform::SpawnRequest builder;
    // Read after configure_builder(), which rewrites the argument vector in place; taking the
    // program earlier would miss a change to the first element.
    builder.program = arguments[0];
    builder.argv = arguments;
    builder.env = utf8_environment();
    builder.keep = keep;
    auto builder_log = open_log(dir / "builder.err");
    builder.out = platform::Stdio::from_fd(builder_log.get());
    builder.err = platform::Stdio::from_fd(builder_log.get());
    auto spawned = platform::spawn(builder);
    ASSERT_TRUE(spawned) << spawned.error().text();
    // Stored before binding, so that the destructor still kills and reaps the builder if the
    // binding assertion returns early.
    builder_pid = spawned->pid;
    auto bound = channel().bind_spawned_builder(static_cast<std::uint32_t>(builder_pid));
    ASSERT_TRUE(bound) << bound.error().text() << "\n" << builder_output();
  }

  void await_preloaded() {
    ASSERT_TRUE(testing::await_preload_settled(channel(), [&] { return builder_output(); }));
  }

  // Lets the harness hand the builder its request.
  void release() { testing::write_file(hold_file(), "go"); }

  // Callers treat 0 as no bound and assert a greater value before they use the result.
  std::uint64_t await_bound() {
    return testing::await_terminal_bound(channel(), [&] { return builder_output(); });
  }

  // The builder's exit status (-1 when it did not exit normally within a minute).
  int await_exit() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG turns the wait into a poll, so a builder that hangs runs into the deadline instead
      // of blocking the test run.
      const pid_t reaped = ::waitpid(builder_pid, &status, WNOHANG);
      if (reaped == builder_pid) {
        // Once reaped, the pid may be reused by another process, so it is forgotten here and the
        // destructor will not signal it. On a timeout it is kept, which leaves the kill to the
        // destructor.
        builder_pid = -1;
        // A builder ended by a signal has no exit status and yields -1, the same value as a
        // timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // The channel's recorded failure, once the reader has one (empty after 30 s without).
  std::string await_failure() {
    const auto& shared = channel().shared();
    std::unique_lock lock(shared->lock);
    // The predicate is checked before the first wait, so a failure recorded earlier is not missed.
    // The lock is released while waiting, which lets the reader store its result. The return value
    // can be ignored because a timeout leaves the optional empty, and the next line turns that
    // into an empty string.
    shared->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared->state.failure.has_value(); });
    return shared->state.failure.value_or("");
  }

  std::string builder_output() const { return testing::read_file(dir / "builder.err"); }
  std::string harness_output() const { return testing::read_file(dir / "harness.out"); }
  // Valid after start() has created the attestation; before that the pointer is empty and must not
  // be dereferenced.
  BuildMainAttestation& channel() { return *guarded.attestation; }
  fs::path hold_file() const { return dir / "release"; }

  // Declared first so that it is destroyed last, after the attestation that refers to paths inside
  // it.
  testing::TempDir dir;
  fs::path root;
  fs::path system;
  GuardedBuildMainAttestation guarded;
  pid_t builder_pid = -1;
  pid_t harness_pid = -1;

 private:
  fs::path cache_;
};

// The launcher's pieces driven one by one inside a JVM: each line the driver prints is one case's outcome.
constexpr std::string_view kPiecesDriver = R"(import com.sun.jna.Memory;
import com.sun.jna.NativeLibrary;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicInteger;

public class LauncherPieces {
  interface Case { Object run() throws Exception; }

  static void report(String name, Case body) {
    String outcome;
    try {
      outcome = String.valueOf(body.run());
    } catch (Exception | Error failed) {
      outcome = "failed: " + failed.getMessage();
    }
    System.out.println(name + "=" + outcome);
  }

  public static void main(String[] args) throws Exception {
    String nonce = "a".repeat(64);
    String session = "5b2c7e1a-90d4-4f3b-8a6e-1c2d3e4f5a6b";
    VelmoraJpsController.VelmoraCompactEvents events =
        new VelmoraJpsController.VelmoraCompactEvents(nonce, session, nonce, 4242);
    report("root_packet", () -> events.encode(false, 1, 7, 0x100, "", null).length);
    report("preload_packet", () -> events.encode(true, 1, 7, 0x100, "", "0a1b2c3d-4e5f-4789-abcd-ef0123456789")[5]
        + ":" + events.encode(true, 1, 7, 0x100, "", "0a1b2c3d-4e5f-4789-abcd-ef0123456789").length);
    report("expansion", () -> events.encode(false, 1, 7, 0x100, "x".repeat(49_000), null).length);
    report("dot_component", () -> events.encode(true, 1, 7, 0x100, "a/../b", null).length);
    VelmoraJpsController.VelmoraEventPaths paths =
        new VelmoraJpsController.VelmoraEventPaths(Paths.get("/p/root"), Paths.get("vol/root"));
    report("mapped", () -> paths.wirePath(paths.map("vol/root/out/A.class")));
    report("mapped_root", () -> "[" + paths.wirePath(paths.map("vol/root")) + "]");
    report("escaped", () -> paths.map("vol/other/A.class"));

    // A builder whose broker never reads: the ring fills and poisons the sender once.
    Memory pair = new Memory(8);
    NativeLibrary c = NativeLibrary.getInstance("c");
    if (c.getFunction("socketpair").invokeInt(new Object[] {1, 1, 0, pair}) != 0) throw new IllegalStateException();
    AtomicInteger failures = new AtomicInteger();
    VelmoraJpsController.VelmoraAttestationSender sender = new VelmoraJpsController.VelmoraAttestationSender(
        pair.getInt(0), failures::incrementAndGet, new VelmoraJpsController.VelmoraAttestationDrainMetrics());
    VelmoraJpsController.VelmoraAttestationFrames frames = new VelmoraJpsController.VelmoraAttestationFrames(sender);
    report("full_ring", () -> {
      byte[] packet = new byte[60_000];
      for (int i = 0; i < 200; i++) frames.control(packet);
      return "never full";
    });
    report("after_full", () -> {
      frames.control(new byte[1]);
      return "accepted";
    });
    report("sender_failures", failures::get);
    report("oversized_packet", () -> {
      new VelmoraJpsController.VelmoraAttestationFrames(sender).event(new byte[65_536]);
      return "accepted";
    });

    // A sample past its time budget is unavailable (-1); a loaded machine may need a later one.
    report("resident_positive", () -> {
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (VelmoraJpsController.VelmoraResidentMemory.sampleUniqueResidentBytes() > 0) return true;
        Thread.sleep(50);
      }
      return false;
    });
    report("heap", () -> {
      VelmoraJpsController.VelmoraHeapTelemetry heap = VelmoraJpsController.VelmoraHeapTelemetry.startOptional();
      byte[][] garbage = new byte[64][];
      for (int i = 0; i < 64; i++) garbage[i] = new byte[1 << 20];
      Thread.sleep(150);
      String text = VelmoraJpsController.VelmoraHeapTelemetry.finishOptional(heap, System.nanoTime() + 5_000_000_000L);
      return garbage.length > 0 && text.split("\t").length == 7 ? "seven" : text;
    });
    report("writable_library", () -> {
      int descriptor = c.getFunction("open").invokeInt(new Object[] {args[0], 2});
      return VelmoraJpsController.VelmoraNativeEventCapture.bind(descriptor, args[1]);
    });
    report("first_binding", () -> {
      int descriptor = c.getFunction("open").invokeInt(new Object[] {args[0], 0});
      return VelmoraJpsController.VelmoraNativeEventCapture.bind(descriptor, args[1]) != null;
    });
    report("second_binding", () -> {
      int descriptor = c.getFunction("open").invokeInt(new Object[] {args[0], 0});
      return VelmoraJpsController.VelmoraNativeEventCapture.bind(descriptor, args[1]);
    });
  }
}
)";

class HeadlessJpsBuilderAttestationRealJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, while the compilation below happens once for the suite. On a host
    // whose JVM cannot load the capture library the tests are skipped with the reason, not failed.
    if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  }
  // The controller source compiled once for the program, as the controller cache holds it.
  static void SetUpTestSuite() {
    // Held by pointer so that TearDownTestSuite() can remove the directory at a defined moment,
    // not during static destruction.
    cache_dir_ = new testing::TempDir();
    cache_ = fs::canonical(cache_dir_->path()) / "cache";
    fs::create_directories(cache_);
    ::chmod(cache_.c_str(), 0700);
    const fs::path ide = fake_ide();
    process::CommandSpec javac((ide / "jbr/Contents/Home/bin/javac").string());
    // The classes land directly in the cache directory, which is why the test of the single pieces
    // can put that directory on its class path. The explicit encoding makes the compilation
    // independent of the host's locale.
    javac.append_args({"-proc:none", "-encoding", "UTF-8", "-classpath",
                       testing::class_path_text(testing::fake_ide_builder_libraries(ide)), "-d", cache_.string(),
                       velmora::testing::resource_dir() / "headless_jps/VelmoraJpsController.java"});
    // Allows three minutes and 1 << 20 = 1,048,576 bytes for each output stream. An error here
    // means the compiler could not be run to its end, while source errors show up as a nonzero
    // exit code below.
    auto compiled = process::run_bounded_process_output(javac, std::chrono::seconds(180), 1 << 20, 1 << 20);
    ASSERT_TRUE(compiled) << compiled.error().text();
    ASSERT_EQ(compiled->exit_code, 0) << compiled->stderr_bytes;
    // Places the native capture library beside the compiled classes; the driver later opens it
    // from there.
    ASSERT_TRUE(native_capture_artifact::publish(cache_));
  }
  static void TearDownTestSuite() {
    delete cache_dir_;
    cache_dir_ = nullptr;
  }

  static inline testing::TempDir* cache_dir_ = nullptr;
  static inline fs::path cache_;
};

TEST_F(HeadlessJpsBuilderAttestationRealJvm, AnActiveBuildIsAttestedAndSealedBeforeItsCompletionIsPassedOn) {
  // The accented project name sends non-ASCII paths through the command line, the harness and the
  // reported events.
  LauncherRun run(cache_, "projet-été");
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(run.await_preloaded());
  // The dormant builder answers the probe with its resident bytes.
  const auto pid = static_cast<std::uint32_t>(run.builder_pid);
  const auto dormant = testing::dormant_resident_bytes(run.guarded, pid);
  ASSERT_TRUE(dormant) << run.builder_output();
  EXPECT_GT(*dormant, 1u << 20);

  // Armed while the harness still withholds the request, so the window is in place before the
  // builder can learn what to compile.
  auto armed = run.channel().arm(GenerationWindowPurpose::Active);
  ASSERT_TRUE(armed) << armed.error().text() << "\n" << run.builder_output();
  auto active = testing::active_resident_bytes(run.guarded, pid);
  ASSERT_TRUE(active) << active.error().text() << "\n" << run.builder_output();
  EXPECT_GT(*active, 1u << 20);

  run.release();
  const std::uint64_t bound = run.await_bound();
  ASSERT_GT(bound, 0u);
  // The completion is held back until FINAL: the harness has not seen it yet.
  EXPECT_EQ(run.harness_output().find("COMPLETED"), std::string::npos);
  // The order is fixed: the builder reports its bound, the broker acknowledges exactly that
  // number, and the builder then sends FINAL and passes the completion on. Without the
  // acknowledgement it would keep holding the completion back.
  ASSERT_TRUE(run.channel().acknowledge_terminal_bound(bound));
  auto final_bound = run.channel().wait_final_terminal_bound(bound);
  ASSERT_TRUE(final_bound) << final_bound.error().text() << "\n" << run.builder_output();
  EXPECT_EQ(run.await_exit(), 0) << run.builder_output();
  // The exit status is an input to finish(), so the builder is reaped first. The result has two
  // layers: the outer one tells whether finishing worked, the inner one whether there is an
  // attestation, hence two assertions.
  auto attested = run.channel().finish(0);
  ASSERT_TRUE(attested) << attested.error().text() << "\n" << run.builder_output();
  ASSERT_TRUE(*attested);
  std::set<std::string> own;
  // Events are recorded with counts; the set reduces them to paths. The check below asks that the
  // three class files are among them, so other files the builder wrote do not disturb it.
  for (const auto& [event, count] : (*attested)->own_events) own.insert(event.relative_path());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(own.contains(fmt::format("core/out/gen/core/C{}.class", i))) << i;
  EXPECT_TRUE((*attested)->external_events.empty());
  EXPECT_TRUE(run.channel().finished_heap_telemetry()) << run.builder_output();
  EXPECT_EQ(run.builder_output().find("Exception"), std::string::npos) << run.builder_output();
  // Without a reader artifact in the cache the compatibility check passes silently.
  EXPECT_EQ(run.builder_output().find("VLJPS_READER_COMPATIBILITY"), std::string::npos);

  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The harness writes its log on its own schedule and may lag behind the builder's exit, so the
  // test waits for its closing line. After a timeout the expectation below still runs and prints
  // what was logged.
  while (run.harness_output().find("CLOSED") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(run.harness_output().find("COMPLETED\tSUCCESS"), std::string::npos) << run.harness_output();
}

// Another process's write into the protected output while the window is armed.
TEST_F(HeadlessJpsBuilderAttestationRealJvm, AnExternalWriteWhileArmedFailsPortableFinalization) {
  LauncherRun run(cache_);
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(run.await_preloaded());
  // This snapshot is built from the root alone and never bound to a native watcher, so the
  // finalization at the end takes the portable path.
  SourceSnapshot snapshot({run.root});
  ASSERT_TRUE(snapshot.delta_before_build());
  const auto guard = snapshot.generation_delivery_guard();
  // The window opens before the builder is armed, and the revision is read after that.
  // Authorization and activation both use this one revision, which ties the window to a generation
  // checked once the builder was already being observed.
  auto window = guard.begin(GenerationWindowPurpose::Active);
  ASSERT_TRUE(window) << window.error().text();
  ASSERT_TRUE(run.channel().arm(GenerationWindowPurpose::Active)) << run.builder_output();
  const auto revision = guard.validate_stable_generation([] { return ok(); });
  ASSERT_TRUE(revision);
  ASSERT_TRUE(window->authorize(*revision));
  ASSERT_TRUE(window->commit_and_activate(*revision, [] { return ok(); }));
  fs::create_directories(run.root / "core/out");
  // Written by the test process itself, after activation and before the release. It falls inside
  // the window, but the builder has not yet received its request.
  testing::write_file(run.root / "core/out/foreign.txt", "not the builder's");
  run.release();
  const std::uint64_t bound = run.await_bound();
  ASSERT_GT(bound, 0u);
  // The window is closed at the bound before the acknowledgement, because acknowledging lets the
  // builder go on to FINAL and exit.
  ASSERT_TRUE(window->close_at_terminal_bound(bound));
  ASSERT_TRUE(run.channel().acknowledge_terminal_bound(bound));
  ASSERT_TRUE(run.channel().wait_final_terminal_bound(bound)) << run.builder_output();
  const int status = run.await_exit();
  EXPECT_EQ(status, 0) << run.builder_output();

  // The settlement reports no failure and carries a clean exit status, so the reason recorded
  // below can come from the attestation alone.
  GenerationWindowSettlement settlement{
      .failure_reason = std::nullopt, .children_settled_exactly = true, .builder_exit_status = status};
  std::vector<std::optional<std::string>> recorded;
  finalize_generation_window_after_settlement(
      [&](const GenerationWindowSettlement& settled, bool) { recorded.push_back(settled.failure_reason); }, settlement,
      *window,
      SettledBuildAttestation{
          .attestation = &run.guarded, .request_confirmed_delivered = true, .staged_only_authority_unconsumed = false},
      2);
  // The callback appends on every call, so a size of one also proves that the outcome was recorded
  // once and not repeated.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], "portable-fallback BuildMain attestation observed an external protected write");
  EXPECT_FALSE(window->finalized());
}

TEST_F(HeadlessJpsBuilderAttestationRealJvm, AKilledBuilderFailsFinishing) {
  LauncherRun run(cache_);
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(run.await_preloaded());
  ASSERT_TRUE(run.channel().arm(GenerationWindowPurpose::Active)) << run.builder_output();
  ASSERT_EQ(::kill(run.builder_pid, SIGKILL), 0);
  EXPECT_EQ(run.await_exit(), -1);
  // There is no exit status to pass for a process ended by a signal. Losing the builder while
  // armed must lead to an error, not to an empty success.
  auto finished = run.channel().finish(std::nullopt);
  ASSERT_FALSE(finished) << "a killed builder was attested";
  // Comparing the prefix alone accepts whichever reason the channel gives for the loss.
  EXPECT_TRUE(finished.error().text().starts_with("BuildMain attestation")) << finished.error().text();
}

// Each failure reaches the broker once, as the builder's GAP with its first reason, and no FINAL follows.
TEST_F(HeadlessJpsBuilderAttestationRealJvm, GapsTellTheBrokerTheFirstReason) {
  // Each block below uses its own run, since one failure spends the channel. Leaving the block
  // destroys the run, so its processes are gone before the next ones start.
  const std::string gap = "BuildMain wrapper reported a gap: ";
  {
    SCOPED_TRACE("a purpose that is neither active nor maintenance");
    LauncherRun run(cache_);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_NO_FATAL_FAILURE(run.await_preloaded());
    // Sent as raw text because arm() takes the enum and could not express an unknown purpose.
    ASSERT_TRUE(run.channel().send_control("ARM\tperhaps"));
    EXPECT_EQ(run.await_failure(), gap + "invalid attestation generation-window purpose") << run.builder_output();
  }
  {
    SCOPED_TRACE("a second ARM");
    LauncherRun run(cache_);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_NO_FATAL_FAILURE(run.await_preloaded());
    ASSERT_TRUE(run.channel().arm(GenerationWindowPurpose::Active)) << run.builder_output();
    // The first ARM has succeeded, so this valid message is refused purely for coming twice. The
    // comparison is exact, which shows that the broker receives the exception's class name without
    // any detail text.
    ASSERT_TRUE(run.channel().send_control("ARM\tactive"));
    EXPECT_EQ(run.await_failure(), gap + "attestation control failed: java.lang.IllegalStateException");
  }
  {
    SCOPED_TRACE("an exit without a terminal event");
    LauncherRun run(cache_);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_NO_FATAL_FAILURE(run.await_preloaded());
    ASSERT_TRUE(run.channel().arm(GenerationWindowPurpose::Active)) << run.builder_output();
    // Unlike SIGKILL, SIGTERM lets a JVM run its shutdown hooks, so the builder can still send its
    // gap before it ends. The JVM then normally exits with 128 + 15 = 143, which satisfies the
    // nonzero check.
    ASSERT_EQ(::kill(run.builder_pid, SIGTERM), 0);
    EXPECT_EQ(run.await_failure(), gap + "BuildMain exited without an attested active-session terminal message");
    EXPECT_NE(run.await_exit(), 0);
  }
  {
    SCOPED_TRACE("an acknowledgement of another bound");
    LauncherRun run(cache_);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_NO_FATAL_FAILURE(run.await_preloaded());
    ASSERT_TRUE(run.channel().arm(GenerationWindowPurpose::Active)) << run.builder_output();
    run.release();
    const std::uint64_t bound = run.await_bound();
    ASSERT_GT(bound, 0u);
    // One past the reported bound: if the builder announced 40, this acknowledges 41. The builder
    // compares the numbers and reports a gap, and the wait for FINAL then fails.
    ASSERT_TRUE(run.channel().send_control(fmt::format("ACK\tactive\t{}", bound + 1)));
    EXPECT_EQ(run.await_failure(), gap + "attestation control failed: java.lang.IllegalStateException");
    EXPECT_FALSE(run.channel().wait_final_terminal_bound(bound));
  }
}

TEST_F(HeadlessJpsBuilderAttestationRealJvm, ItsPiecesHoldTheirBounds) {
  testing::TempDir dir;
  // The file name has to match the public class inside it, or javac rejects the source.
  testing::write_file(dir / "LauncherPieces.java", std::string(kPiecesDriver));
  const fs::path ide = fake_ide();
  std::vector<fs::path> classpath = {cache_};
  for (const fs::path& entry : testing::fake_ide_builder_libraries(ide)) classpath.push_back(entry);
  // Compiled into a directory of its own: the source launcher's class loader would not see package access.
  process::CommandSpec javac((ide / "jbr/Contents/Home/bin/javac").string());
  javac.append_args({"-proc:none", "-encoding", "UTF-8", "-cp", testing::class_path_text(classpath), "-d",
                     dir.path().string(), (dir / "LauncherPieces.java").string()});
  const auto compiled = process::run_bounded_process_output(javac, std::chrono::seconds(120), 1 << 16, 1 << 16);
  ASSERT_TRUE(compiled) << compiled.error().text();
  ASSERT_EQ(compiled->exit_code, 0) << compiled->stderr_bytes;
  // The driver's own directory joins the class path after the compilation that fills it. Driver
  // and controller are then loaded by the same class loader, which package access requires.
  classpath.insert(classpath.begin(), dir.path());
  process::CommandSpec java((ide / "jbr/Contents/Home/bin/java").string());
  // The two program arguments are the library's path and its expected digest, which the driver
  // hands to the binding cases as args[0] and args[1].
  java.append_args({"-Djna.boot.library.path=" + (ide / "lib/jna/amd64").string(), "-Djna.nosys=true",
                    "-Djna.noclasspath=true", "-cp", testing::class_path_text(classpath), "LauncherPieces",
                    (cache_ / "libvelmora-event-capture.dylib").string(), native_capture_artifact::digest()});
  const auto ran = process::run_bounded_process_output(java, std::chrono::seconds(120), 1 << 16, 1 << 16);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  std::map<std::string, std::string> outcome;
  std::string_view rest = ran->stdout_bytes;
  // Splits the output into name=value lines, so "root_packet=110" becomes the pair root_packet and
  // 110. The min() covers a last line without a newline, where size + 1 would step past the end.
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // The split is at the first '=', so a value may contain more of them. For a line without one,
    // find() gives npos, and npos + 1 wraps to 0; key and value both become the whole line, and
    // this stray entry makes the comparison below fail.
    outcome[std::string(line.substr(0, line.find('=')))] = std::string(line.substr(line.find('=') + 1));
  }
  // The preload packet is 126 bytes against 110, so it adds 16 bytes, fewer than the 36 characters
  // of its id as text. The full ring is offered up to 200 * 60,000 = 12,000,000 bytes that nobody
  // reads. Afterwards even one byte is refused, and the failure callback has still run once.
  // 65,536 bytes exceed the packet bound, which is reported although the sender is already closed.
  // The refused writable descriptor does not use up the single binding a JVM allows, so
  // first_binding succeeds.
  const std::map<std::string, std::string> expected = {
      {"root_packet", "110"},
      {"preload_packet", "3:126"},
      {"expansion", "failed: compact event expansion exceeds packet bound"},
      {"dot_component", "failed: compact event path is malformed"},
      {"mapped", "out/A.class"},
      {"mapped_root", "[]"},
      {"escaped", "failed: native event escaped the device-relative project"},
      {"full_ring", "failed: attestation sender is closed, full or received an invalid frame"},
      {"after_full", "failed: attestation batch is poisoned"},
      {"sender_failures", "1"},
      {"oversized_packet", "failed: attestation packet exceeds its bound"},
      {"resident_positive", "true"},
      {"heap", "seven"},
      {"writable_library", "failed: native capture descriptor is not read-only"},
      {"first_binding", "true"},
      {"second_binding", "failed: native capture image already bound in this JVM"},
  };
  // Comparing whole maps also catches a case that printed nothing and an outcome nobody expected.
  EXPECT_EQ(outcome, expected) << ran->stderr_bytes;
}

// The maintenance exit guard needs the validated JDK 11 runtime; this host's JDK 17 refuses it.
TEST_F(HeadlessJpsBuilderAttestationRealJvm, AMaintenanceArmOnThisJdkEndsInAGap) {
  LauncherRun run(cache_);
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(run.await_preloaded());
  // Here arm() returns the builder's gap as its own error, whereas raw control messages leave it
  // to be read from the channel's state. The text is searched, not compared, so wording around the
  // reason may vary.
  auto armed = run.channel().arm(GenerationWindowPurpose::Maintenance);
  ASSERT_FALSE(armed);
  EXPECT_NE(armed.error().text().find("attestation control failed: java.lang.IllegalStateException"), std::string::npos)
      << armed.error().text();
}

}  // namespace
}  // namespace velmora::headless_jps
