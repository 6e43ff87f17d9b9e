/*
 * Drives ensure_controller_compiled through compiling, reusing, waiting, repairing and cleaning
 * up, with a shell script in place of javac. A CacheRoot supplies a private root, a stop flag and
 * a deadline, while a ShellCompilation does the compiling and verifying and counts its runs. The
 * tests judge the outcome by the returned path or error, by that count and by the exact set of
 * names left in the root. Several of them rely on real processes and flock, so the order of
 * starting, waiting and killing matters.
 */
#include "jps_capability/controller_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "jps_capability/bounded_javac.hpp"
#include "jps_capability/controller_cache_files.hpp"
#include "jps_state/private_files.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSource = "final class VelmoraJpsController {}\n";

// A cache of our own making: the source, one "class" written by a real compiler process (a shell
// standing in for javac, run through the bounded runner), and a manifest naming the revision.
class ShellCompilation final : public ControllerCacheCompilation {
 public:
  // The word "sh" after the script in argv becomes $0, so $1 is the directory being compiled into.
  std::string compiler_script = "printf 'CAFEBABE' > \"$1/VelmoraJpsController.class\"";
  // The 64 characters differ after the 40th, and the first 32 name the cache directory, which is
  // therefore "controller-" followed by 32 times 'a'.
  std::string revision_text = std::string(40, 'a') + std::string(24, 'b');
  // Atomic because one test polls it while another thread is compiling.
  std::atomic<int> compiles{0};

  std::string revision() const override { return revision_text; }

  std::expected<void, ControllerCacheCompileFailure> compile_into(const fs::path& directory, int writer_lock,
                                                                  const std::atomic<bool>& stop,
                                                                  rt::Deadline deadline) override {
    // Counted before anything can fail, so failed and stopped attempts count as well.
    ++compiles;
    testing::write_file(directory / "VelmoraJpsController.java", kSource, 0600);
    platform::SpawnRequest command;
    command.program = "/bin/sh";
    command.argv = {"sh", "-c", compiler_script, "sh", directory.string()};
    // Passing the writer lock's descriptor to the shell lets the lock outlive this process for as
    // long as the shell runs.
    command.keep.push_back({writer_lock, 3});
    const BoundedJavacRun run = run_bounded_controller_javac_stop_aware(std::move(command), stop, deadline);
    if (!run) return std::unexpected(ControllerCacheCompileFailure{run.error().error, run.error().settled});
    // An exit status is in hand here, so the compiler has ended and the failure is marked as
    // settled.
    if (run->exit_status != 0) {
      return std::unexpected(ControllerCacheCompileFailure{
          "JPS controller compilation failed: " + run->stdout_text + run->stderr_text, true});
    }
    ::chmod((directory / "VelmoraJpsController.class").c_str(), 0600);
    // Written after the compiler has exited with 0, so a failed compilation leaves no manifest.
    testing::write_file(directory / "manifest.json", revision_text, 0600);
    return {};
  }

  // Checks the directory itself first, then the source text, then the exact set of names and the
  // manifest. An extra or missing file fails through the set comparison; the class file counts by
  // its name alone.
  Status verify(const fs::path& directory) override {
    TRY(validate_controller_cache_directory(directory));
    const std::string source = TRY(read_private_controller_cache_file(directory / "VelmoraJpsController.java",
                                                                      "cached controller source", 1 << 20));
    if (source != kSource)
      return VelmoraError::message("cached controller source identity/hash does not match this binary");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    const std::set<std::string> expected = {"VelmoraJpsController.class", "VelmoraJpsController.java", "manifest.json"};
    const auto manifest =
        read_private_controller_cache_file(directory / "manifest.json", "controller cache manifest", 65'536);
    if (names != expected || !manifest || *manifest != revision_text) {
      return VelmoraError::message("controller cache manifest/source/class hash verification failed");
    }
    return ok();
  }
};

// `dir` must be declared before `root`, which is built from it. The root is a subdirectory, so
// tests can place things beside the cache without their showing up in entries(). The stop flag is
// shared by each ensure() on this object and stays set until a test clears it.
struct CacheRoot {
  testing::TempDir dir;
  fs::path root = dir / "controller-cache";
  std::atomic<bool> stop{false};
  CacheRoot() { EXPECT_TRUE(ensure_private_directory(root)); }
  Result<fs::path> ensure(ShellCompilation& compilation, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return ensure_controller_compiled(root, compilation, stop, rt::Deadline::after(bound));
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
    return names;
  }
  // What a clean run leaves: the lock file and one directory named after the first 32 characters
  // of the revision. Comparing this whole set with entries() also catches a forgotten temporary.
  std::set<std::string> cache_only(const ShellCompilation& compilation) const {
    return {std::string(kControllerCompileLockName), "controller-" + compilation.revision_text.substr(0, 32)};
  }
};

// Success gives an empty string, so comparing with an expected error text also fails when the call
// unexpectedly succeeded.
std::string failure(const Result<fs::path>& result) { return result ? "" : result.error().text(); }

TEST(HeadlessJpsControllerCache, CompilesOnceAndThenOnlyVerifies) {
  CacheRoot r;
  ShellCompilation compilation;
  const auto first = r.ensure(compilation);
  ASSERT_TRUE(first) << failure(first);
  EXPECT_EQ(*first, r.root / ("controller-" + std::string(32, 'a')));
  EXPECT_EQ(r.entries(), r.cache_only(compilation));
  EXPECT_TRUE(compilation.verify(*first));
  struct stat lock {};
  ASSERT_EQ(::stat((r.root / "controller-compile.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);

  const auto second = r.ensure(compilation);
  ASSERT_TRUE(second) << failure(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(compilation.compiles, 1);
}

TEST(HeadlessJpsControllerCache, TwoPreparationsOfOneRevisionCompileItOnce) {
  CacheRoot r;
  ShellCompilation a;
  ShellCompilation b;
  // The pause keeps the first compilation running long enough for the second call to arrive in the
  // middle of it.
  a.compiler_script = "sleep 0.3; " + a.compiler_script;
  b.compiler_script = a.compiler_script;
  Result<fs::path> first = fs::path();
  std::thread other([&] { first = r.ensure(a); });
  while (a.compiles == 0 && b.compiles == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above has already seen a compile begin, so this call has to wait for the other's
  // result instead of starting its own.
  const auto second = r.ensure(b);
  other.join();
  ASSERT_TRUE(first) << failure(first);
  ASSERT_TRUE(second) << failure(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(a.compiles + b.compiles, 1);
}

TEST(HeadlessJpsControllerCache, AHeldLockEndsInTheStopOrTheTimeBound) {
  CacheRoot r;
  ShellCompilation compilation;
  ASSERT_TRUE(r.ensure(compilation));  // creates the lock file
  // With the cached directory gone, the calls below cannot succeed without compiling, for which
  // they need the lock.
  fs::remove_all(r.root / ("controller-" + std::string(32, 'a')));
  // flock belongs to the open file description, so this separate open conflicts with the cache's
  // own even within one process.
  const platform::UniqueFd holder(::open((r.root / "controller-compile.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  auto started = std::chrono::steady_clock::now();
  auto result = r.ensure(compilation, std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(failure(result),
            "JPS controller preparation exceeded its time bound while waiting for the controller compile lock `" +
                (r.root / "controller-compile.lock").string() + "`");

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.stop.store(true, std::memory_order_release);
  });
  started = std::chrono::steady_clock::now();
  result = r.ensure(compilation);
  const auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  // The stop comes after about 100 ms and must be noticed within 200 ms more, far below the
  // default bound of 20 seconds.
  EXPECT_LT(waited, std::chrono::milliseconds(100 + 200));
  EXPECT_EQ(failure(result), "standalone JPS preload was stopped while waiting for the controller compile lock");
  // Still the one compile from the setup: neither waiting call got as far as compiling.
  EXPECT_EQ(compilation.compiles, 1);
  EXPECT_EQ(r.entries(), std::set<std::string>{"controller-compile.lock"});
}

// A cache that fails verification is kept in the one refused slot, the slot's earlier occupant
// replaced, and the revision compiled afresh; the fresh cache is then used as it is.
TEST(HeadlessJpsControllerCache, AnExistingCacheThatFailsVerificationIsSetAsideAndCompiledAfresh) {
  CacheRoot r;
  ShellCompilation compilation;
  const auto cache = r.ensure(compilation);
  ASSERT_TRUE(cache) << failure(cache);
  const fs::path refused = r.root / kRefusedControllerCacheName;
  const struct {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string kept;  // the file in the refused slot that shows the damage
  } cases[] = {
      {"source", [](const fs::path& c) { testing::write_file(c / "VelmoraJpsController.java", "changed", 0600); },
       "VelmoraJpsController.java"},
      {"stray file", [](const fs::path& c) { testing::write_file(c / "notes.txt", "x", 0600); }, "notes.txt"},
      {"mode 755", [](const fs::path& c) { ::chmod(c.c_str(), 0755); }, "manifest.json"},
      {"link in its place",
       [&](const fs::path& c) {
         // The link leads to a directory whose contents would still verify, so it is the link
         // itself that must be refused.
         fs::rename(c, r.dir / "elsewhere");
         fs::create_directory_symlink(r.dir / "elsewhere", c);
       },
       ""},
  };
  int compiles = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(*cache);
    const auto again = r.ensure(compilation);
    ASSERT_TRUE(again) << failure(again);
    EXPECT_EQ(*again, *cache);
    // Each case costs exactly one more compile, taking the count from 1 to 5 over the four cases.
    EXPECT_EQ(compilation.compiles, ++compiles);
    EXPECT_TRUE(compilation.verify(*cache));
    // The refused slot appears once however many rounds have passed, so each round must replace
    // what the last one left there.
    std::set<std::string> expected = r.cache_only(compilation);
    expected.insert(std::string(kRefusedControllerCacheName));
    EXPECT_EQ(r.entries(), expected);
    if (c.kept.empty()) {
      // The link itself was moved into the slot, not the directory it points to.
      EXPECT_TRUE(fs::is_symlink(refused));
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(refused)));
      EXPECT_TRUE(fs::exists(refused / c.kept));
    }
    // A further call must accept the rebuilt cache without compiling again.
    EXPECT_TRUE(r.ensure(compilation));
    EXPECT_EQ(compilation.compiles, compiles);
  }
  // Setting the link aside and replacing it must not reach through to its target, whose files are
  // still as they were.
  EXPECT_EQ(testing::read_file(r.dir / "elsewhere" / "VelmoraJpsController.class"), "CAFEBABE");
}

// The killed broker's compiler lives on holding the temporary's writer lock: the next compile
// leaves that temporary alone, and the first one after the compiler's end removes it.
TEST(HeadlessJpsControllerCache, ACompilationKilledMidwayLeavesOnlyATemporaryRemovedOnceItsWritersAreGone) {
  CacheRoot r;
  ShellCompilation compilation;
  // The shell writes its process id under a temporary name and renames it, so the test never reads
  // a half-written number. `exec` keeps that id for the sleep, which makes it the right one to
  // kill later.
  compilation.compiler_script =
      "printf 'CA' > \"$1/VelmoraJpsController.class\"; echo $$ > \"$1/../compiler.tmp\"; "
      "mv \"$1/../compiler.tmp\" \"$1/../compiler\"; exec sleep 30";
  const pid_t broker = ::fork();
  ASSERT_GE(broker, 0);
  // Should ensure() return, the child leaves through _exit and runs neither the remaining test nor
  // the destructor that would delete the shared directory.
  if (broker == 0) {
    (void)r.ensure(compilation);
    ::_exit(0);
  }
  // One limit of 10 seconds serves both this wait and the later one for the lock; the compiler
  // sleeps for 30, so it cannot end by itself in between.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(r.root / "compiler") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(r.root / "compiler"));
  ASSERT_EQ(::kill(broker, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(broker, &status, 0), broker);
  const pid_t compiler = std::stoi(testing::read_file(r.root / "compiler"));
  // Removed so that it does not disturb the exact comparison of names at the end.
  fs::remove(r.root / "compiler");
  const auto temporaries = [&] {
    std::set<std::string> names;
    for (const auto& name : r.entries())
      if (name.find(".compiling-") != std::string::npos) names.insert(name);
    return names;
  };
  const std::set<std::string> left = temporaries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(fs::exists(r.root / ("controller-" + std::string(32, 'a'))));

  ShellCompilation next;
  const auto cache = r.ensure(next);
  ASSERT_TRUE(cache) << failure(cache);
  EXPECT_TRUE(next.verify(*cache));
  EXPECT_EQ(temporaries(), left);

  ASSERT_EQ(::kill(compiler, SIGKILL), 0);
  // The compiler is the dead broker's child, so waitpid cannot be used on it. Getting the lock on
  // the temporary directory shows instead that the last holder is gone.
  const platform::UniqueFd probe(::open((r.root / *left.begin()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The probe has to let go of the lock, or it would itself look like a living writer to the next
  // call.
  ASSERT_EQ(::flock(probe.get(), LOCK_UN), 0);
  ASSERT_TRUE(r.ensure(next));
  EXPECT_EQ(r.entries(), r.cache_only(next));
  // The last call removed the leftover and reused the cache, so the count stays at one.
  EXPECT_EQ(next.compiles, 1);
}

TEST(HeadlessJpsControllerCache, AFailedCompilationLeavesNothingAndIsRetried) {
  const struct {
    std::string script;
    bool stop;
    std::string error;
  } cases[] = {
      {"echo 'VelmoraJpsController.java:1: error' >&2; exit 1", false,
       "JPS controller compilation failed: VelmoraJpsController.java:1: error\n"},
      // A compiler that leaves a stray file: the fresh cache fails verification.
      {"printf 'CAFEBABE' > \"$1/VelmoraJpsController.class\"; : > \"$1/stray\"", false,
       "controller cache manifest/source/class hash verification failed"},
      {"exec sleep 30", true, "standalone JPS preload was stopped during controller javac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    CacheRoot r;
    ShellCompilation compilation;
    compilation.compiler_script = c.script;
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r.stop.store(true, std::memory_order_release);
      });
    }
    EXPECT_EQ(failure(r.ensure(compilation)), c.error);
    if (stopper.joinable()) stopper.join();
    // Only the lock file may remain, whether the compiler failed, produced an unacceptable
    // directory or was stopped while running.
    EXPECT_EQ(r.entries(), std::set<std::string>{"controller-compile.lock"});
    // Without this reset, the retry after the stopped case would meet a stop that is already set.
    r.stop.store(false);
    ShellCompilation good;
    EXPECT_TRUE(r.ensure(good));
  }
}

}  // namespace
}  // namespace velmora::headless_jps
