// `watch-logs` run as the built engine against a log that the test writes like a server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "cli/engine_run.hpp"
#include "digest/sha256.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_engine;
using testing::TempDir;

// Writes a whole file, creating its directories.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

// Appends `lines` in one write after `first`, then again every 100 ms until destroyed. A watch
// that began while the log was missing reads the first copy; one whose engine was slow to start
// found the file already there and follows from its end, so it reads a later copy.
class RepeatedServerWrite {
 public:
  // Starts the writer thread from the initialiser list, after the path and lines have been moved
  // into the lambda. The lambda also captures `this` to read the stop flag, so the object must
  // stay at one address while the thread runs.
  RepeatedServerWrite(fs::path path, std::string lines, std::chrono::milliseconds first)
      : thread_([this, path = std::move(path), lines = std::move(lines), first] {
          std::this_thread::sleep_for(first);
          fs::create_directories(path.parent_path());
          while (!done_) {
            append(path, lines);
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  // Raises the flag and then joins. The wait lasts until the thread wakes from its current sleep,
  // so it can take up to the initial delay; if the flag is set during that delay, nothing is
  // written.
  ~RepeatedServerWrite() {
    done_ = true;
    thread_.join();
  }

 private:
  static void append(const fs::path& path, std::string_view bytes) {
    // O_APPEND puts a copy at the current end of the file, so a watcher that follows the log sees
    // it as new lines.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    // A short write counts as a failure, because a torn copy would no longer match the context
    // text that the tests compare.
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!whole) throw std::runtime_error("cannot append to " + path.string());
  }

  // Must stay declared before `thread_`: members are initialised in this order, and the thread
  // reads the flag as soon as it runs.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

constexpr std::string_view kReady = "INFO Server.RunLevel ***** PolicyCenter ready *****";

// `dir` comes first because `root` is computed from it. The temp directory is made canonical
// before "project" is added, since fs::canonical needs an existing path and the tests compare the
// printed log path as text.
struct Project {
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  Project() {
    write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    // The file serves to create the home directory that options() hands to the engine.
    write_file(dir / "home/.keep", "");
  }
  testing::EngineOptions options() const {
    return {.env = {{"HOME", (dir / "home").string()}, {"IDEA_LOG_DIR", std::nullopt}}};
  }
};

// The error line precedes the ready line in the same write, so the expected status shows that the
// earlier match decides and that the context stops there. A failed startup is still exit status 0;
// the outcome is in the output.
TEST(WatchLogsCommand, FailsFastOnAnErrorLineOfTheConfiguredLog) {
  Project project;
  const fs::path log = project.root / "logs/server.log";
  // The relative log path is expected to resolve against the project root, not against the
  // directory of the configuration file.
  write_file(project.dir / "velmora.toml",
             fmt::format("[monitoring]\npoll_interval_ms = 10\n[monitoring.logs]\nserver_log_paths = [\"{}\"]\n",
                         "logs/server.log"));
  // The lambda bounds the writer's life: it writes throughout the engine run and is joined before
  // the checks.
  const auto run = [&] {
    const RepeatedServerWrite server(log, "booting\nERROR Address already in use\n" + std::string(kReady) + "\n",
                                     300ms);
    return run_engine({"--config", (project.dir / "velmora.toml").string(), "watch-logs", "--project-root",
                       project.root.string(), "--application-name", "Server", "--timeout-seconds", "20"},
                      project.options());
  }();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const std::string head = fmt::format(
      "Log: {}\nStatus: startup_failed\nMatched: ERROR Address already in use\n"
      "Event: server_error\nLevel: error\n",
      log.string());
  EXPECT_TRUE(run.out.starts_with(head)) << run.out;
  EXPECT_TRUE(run.out.ends_with("Context:\nbooting\nERROR Address already in use\n")) << run.out;
}

TEST(WatchLogsCommand, WaitsForThePerApplicationLogWithoutConfiguration) {
  Project project;
  // The file name carries the first 16 hex digits of the SHA-256 of the application name, so it
  // must change together with `--application-name`.
  const fs::path log = project.root / "modules/configuration/tmp" /
                       fmt::format("velmora-server-server--{}.log", digest::sha256_hex("Server").substr(0, 16));
  const auto run = [&] {
    // The first copy comes past the first poll of the default interval.
    const RepeatedServerWrite server(log, "starting\n" + std::string(kReady) + "\n", 1500ms);
    return run_engine({"watch-logs", "--project-root", project.root.string(), "--application-name", "Server",
                       "--timeout-seconds", "20"},
                      project.options());
  }();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Whole output can be compared because a later copy also begins with "starting" and gives the
  // same context.
  EXPECT_EQ(run.out, fmt::format("Log: {}\nStatus: server_ready\nMatched: {}\nEvent: server_ready\nLevel: info\n"
                                 "Context:\nstarting\n{}\n",
                                 log.string(), kReady, kReady))
      << run.err;
}

TEST(WatchLogsCommand, TimesOutAndReportsErrors) {
  Project project;
  write_file(project.dir / "velmora.toml",
             "[monitoring]\npoll_interval_ms = 10\n[monitoring.logs]\n"
             "server_log_paths = [\"never.log\"]\n");
  // With a time-out of 0 and a log that is never created, the run reports a timeout and still
  // exits with 0.
  const auto timed = run_engine({"--config", (project.dir / "velmora.toml").string(), "watch-logs", "--project-root",
                                 project.root.string(), "--application-name", "Server", "--timeout-seconds", "0"},
                                project.options());
  EXPECT_EQ(timed.exit_status, 0) << timed.err;
  EXPECT_EQ(timed.out, fmt::format("Log: {}\nStatus: timeout\n", (project.root / "never.log").string()));

  // A poll interval far longer than the time-out does not stretch it.
  write_file(project.dir / "slow.toml",
             "[monitoring]\npoll_interval_ms = 20000\n[monitoring.logs]\nserver_log_paths = [\"never.log\"]\n");
  const auto started = std::chrono::steady_clock::now();
  const auto slow = run_engine({"--config", (project.dir / "slow.toml").string(), "watch-logs", "--project-root",
                                project.root.string(), "--application-name", "Server", "--timeout-seconds", "1"},
                               project.options());
  // The 5 s bound lies between the 1 s time-out and the 20 s poll interval: it leaves room for
  // process start, yet fails if a whole interval is slept.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(slow.out, timed.out) << slow.err;

  // The element is never closed. This run has no `--config`, so the engine reads the project's
  // logging file, and its parse error must go to stderr with nothing on stdout.
  write_file(project.root / "modules/configuration/config/logging/log4j2.xml", "<Configuration>");
  const auto broken = run_engine(
      {"watch-logs", "--project-root", project.root.string(), "--application-name", "Server", "--timeout-seconds", "1"},
      project.options());
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_TRUE(broken.out.empty());
  EXPECT_NE(broken.err.find("xml parse error: "), std::string::npos) << broken.err;
}

}  // namespace
}  // namespace velmora::logs
