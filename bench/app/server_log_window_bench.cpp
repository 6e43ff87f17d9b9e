// A server-log window against the engine's own stream, and page reads of a large transcript.
//
// 1. A fake server (fake_process as a JDK's java, its standard input echoed into its per-launch
//    log) has written 100,000 lines. `Velmora stream-server-log` alone (its frames read and
//    dropped) and then a log window's model with its transcript and table (offscreen Qt, the
//    app's main actor) each stream the whole log; each one's rate is lines over the time from
//    start to its last line (for the window: shown in the table). Target: the window keeps every
//    line at >= 0.9x the engine's rate. Four more rounds alternate the two, and the figure is the
//    ratio of the medians (one run each moves with the host's load).
// 2. Paced lines (200, one every 20 ms) stamped at hand-over: the engine's own arrival latency and
//    the window's (the line's row shown in the table); their difference is what the app adds.
//    Target: within 16 ms.
// 3. A 1,000,000-line transcript (~140 bytes a line): 2,000 jumps to random rows through the
//    table's page cache, each a page read. Target: every read under 10 ms, and the cache's text
//    within 16 MiB (the resident-set growth is printed beside it).
// Run: cmake --preset bench && cmake --build build-bench --target server_log_window_bench &&
//      QT_QPA_PLATFORM=offscreen build-bench/bench/server_log_window_bench [BUILD_DIR]

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../latency_support.hpp"
#include "../scratch_dir.hpp"
#include "logs/app_owned_log.hpp"
#include "platform/spawn.hpp"
#include "process_scan/instance_id.hpp"
#include "qt_main_actor.hpp"
#include "server_log_transcript_table.hpp"
#include "server_ops/server_log_viewer_model.hpp"
#include "support/mac_records.hpp"
#include "transcript_typography.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::mac;
using bench::now_ns;
using velmora::platform::SpawnRequest;
using velmora::platform::Stdio;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "server_log_window_bench: %s\n", what.c_str());
  std::exit(1);
}

// Gives the resident set in bytes: the second number in statm counts resident pages, and the first
// is read just to step past it. If the file can't be read, both stay 0 and so does the result.
std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// "bench <seq> <stamp>" -> (seq, stamp), or seq 0.
std::pair<std::size_t, std::int64_t> parse(std::string_view line) {
  // The marker may stand anywhere in the line, so text in front of it does no harm. handOver
  // numbers its lines from 1, which leaves 0 free to mean "not one of ours".
  const auto at = line.find("bench ");
  if (at == std::string_view::npos) return {0, 0};
  char* end = nullptr;
  // strtoull needs a terminated string and a string_view need not be one, hence the copy.
  const std::string rest(line.substr(at + 6));
  // `end` is left just after the digits and the second conversion goes on from there, skipping the
  // space: "bench 12 345 xxx" gives {12, 345}.
  const auto seq = std::strtoull(rest.c_str(), &end, 10);
  return {seq, std::strtoll(end, nullptr, 10)};
}

// Polls `done` and gives false once `limit` has passed. Pass pumpQt when the condition depends on
// Qt events of this thread: sleeping here would keep the timers that refresh the table from
// running, and the wait could not succeed.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit, bool pumpQt = false) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (pumpQt) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Without an argument the build directory is taken as two levels above the executable:
  // build-bench/bench/server_log_window_bench gives build-bench.
  const fs::path build =
      argc > 1 ? fs::canonical(argv[1]) : fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path engine = build / "src/main/Velmora";
  const fs::path helper = build / "test-helpers/fake_process";
  if (!fs::exists(engine) || !fs::exists(helper)) die("build the engine and the test helpers first");
  constexpr std::size_t burst = 100'000, paced = 200;

  const bench::Scratch scratch("velmora-log-window-bench");
  const fs::path& base = scratch.root;
  ::setenv("TMPDIR", base.c_str(), 1);
  const fs::path root = base / "project";
  fs::create_directories(root / "modules/configuration");
  fs::create_directories(root / ".idea");
  fs::create_directories(base / "jdk/bin");
  bench::write_text(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  constexpr std::string_view mainClass = "com.zedorizid.commons.jetty.GWServerJettyServerMain";
  bench::write_text(
      root / ".idea/workspace.xml",
      fmt::format(R"(<project version="4"><component name="RunManager">)"
                  R"(<configuration name="Server" type="Application" factoryName="Application">)"
                  R"(<option name="MAIN_CLASS_NAME" value="{}"/><option name="VM_PARAMETERS" value="-Dgw.port=18481"/>)"
                  R"(</configuration></component></project>)",
                  mainClass));
  fs::copy_file(helper, base / "jdk/bin/java");
  auto log = velmora::logs::reserve_app_owned_server_log(root, "Server");
  if (!log) die(log.error().text());
  // O_APPEND puts each write at the log's current end. This descriptor becomes the server's
  // standard output below, and the bench's own copy is closed after the spawn.
  const int logFD = ::open(log->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  SpawnRequest serverRequest;
  serverRequest.program = (base / "jdk/bin/java").string();
  // The port and main class repeat those of the run configuration in workspace.xml, and the launch
  // id and output file are those of the log reserved above. Change them together, since they tie
  // this process to its project and log.
  serverRequest.argv = {serverRequest.program,
                        "-Dgw.port=18481",
                        "-Dgw.devroot.dir=" + root.string(),
                        "-Dvelmora.launch.id=" + log->launch_id,
                        "-Dvelmora.launch.output.file=" + log->path.string(),
                        "-Dvelmora.launch.direct=true",
                        std::string(mainClass)};
  serverRequest.env = velmora::platform::current_environment();
  serverRequest.env.emplace_back("FAKE_ECHO_STDIN=1");
  // handOver writes into this pipe, and the server's echo carries the lines on to the log.
  serverRequest.in = Stdio::pipe();
  serverRequest.out = Stdio::from_fd(logFD);
  serverRequest.err = Stdio::inherit();
  auto server = velmora::platform::spawn(serverRequest);
  ::close(logFD);
  if (!server) die(server.error().text());
  const auto instanceID = velmora::process_scan::current_process_instance_id(server->pid);
  if (!instanceID) die("no instance id for the fake server");

  std::size_t written = 0;
  // Writes `count` numbered lines to the server, each stamped just before its write. `written`
  // lives outside the lambda, so numbers go on from call to call: the first line after the burst
  // is 100,001. It has no lock, so two threads must not hand over at once.
  const auto handOver = [&](std::size_t count, std::chrono::milliseconds pause) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string line = fmt::format("bench {} {} {}\n", ++written, now_ns(), std::string(90, 'x'));
      // A pipe may take part of a line, so the loop drops what was written and sends the rest. An
      // interrupted write took nothing and is tried again.
      for (std::string_view rest = line; !rest.empty();) {
        const ssize_t n = ::write(server->stdin_pipe.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write to the fake server");
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  };
  handOver(burst, std::chrono::milliseconds(0));
  // The space after the number makes the whole number match, not just its leading digits.
  const std::string lastBurst = fmt::format("bench {} ", burst);
  if (!waitUntil(
          [&] {
            std::ifstream in(log->path);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            return text.find(lastBurst) != std::string::npos;
          },
          std::chrono::seconds(60)))
    die("the fake server did not write its lines");
  std::printf("load average at start: %s, %u cores\n", bench::load_average().c_str(),
              std::thread::hardware_concurrency());

  // 1 and 2, the engine alone.
  SpawnRequest streamRequest;
  streamRequest.program = engine.string();
  streamRequest.argv = {"Velmora",
                        "stream-server-log",
                        "--project-root",
                        root.string(),
                        "--application-name",
                        "Server",
                        "--server-pid",
                        std::to_string(server->pid),
                        "--process-instance-id",
                        *instanceID,
                        "--parent-pid",
                        std::to_string(::getpid())};
  streamRequest.env = velmora::platform::current_environment();
  streamRequest.err = Stdio::inherit();
  // The reader thread stores these while the main thread polls them, so they are atomic. The
  // latency list is filled under its lock and read by the main thread after the join.
  std::atomic<std::size_t> engineSeen{0};
  std::atomic<std::int64_t> engineBurstEnd{0};
  std::vector<double> engineLatency;
  std::mutex latencyLock;
  // Taken before the spawn, so the engine's start-up counts in its time.
  const std::int64_t engineStarted = now_ns();
  auto stream = velmora::platform::spawn(streamRequest);
  if (!stream) die(stream.error().text());
  std::thread reader([&] {
    std::string buffer;
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(stream->stdout_pipe.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // One time serves all lines that end in this chunk, and it is taken before parsing so that
      // the parsing adds nothing to their latency.
      const std::int64_t t = now_ns();
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
        const auto [seq, stamp] = parse(std::string_view(buffer).substr(start, end - start));
        start = end + 1;
        if (seq == 0) continue;
        engineSeen = std::max<std::size_t>(engineSeen, seq);
        if (seq == burst) engineBurstEnd = t;
        // Burst lines were stamped before the engine was started, so their age says nothing about
        // latency. For a paced line, 3,500,000 ns between stamp and arrival gives 3.5 ms.
        if (seq > burst) {
          std::lock_guard guard(latencyLock);
          engineLatency.push_back(static_cast<double>(t - stamp) / 1e6);
        }
      }
      // Drops the finished lines and keeps a line cut off by the end of the chunk: after "a\nb",
      // `start` is 2 and "b" waits for the next read.
      buffer.erase(0, start);
    }
  });
  if (!waitUntil([&] { return engineBurstEnd.load() != 0; }, std::chrono::seconds(300))) die("the engine fell short");
  const double engineSeconds = static_cast<double>(engineBurstEnd - engineStarted) / 1e9;
  handOver(paced, std::chrono::milliseconds(20));
  // The result is not checked: if lines are late, the report goes ahead with fewer samples, and
  // their number is printed with the medians.
  waitUntil([&] { return engineSeen >= burst + paced; }, std::chrono::seconds(30));
  ::kill(stream->pid, SIGTERM);
  // The reader returns when the engine's output ends, so the signal has to come before the join.
  reader.join();
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(stream->pidfd.get()), &info, WEXITED);

  // 1 and 2, the window: its model streams into its transcript and its table shows the rows.
  QtMainActor actor(&app);
  ServerLogViewerDependencies dependencies;
  dependencies.actor = &actor;
  dependencies.client = std::make_shared<ServerLogStreamClient>(std::make_shared<EngineCommandRunner>());
  dependencies.measurer = std::make_shared<TranscriptTextMeasurer>();
  dependencies.resolveEngine = [&]() -> std::expected<std::string, EngineCommandError> { return engine.string(); };
  auto model = ServerLogViewerViewModel::make(*ServerLogViewerTarget::make(root.string(), "Server", "P"),
                                              std::move(dependencies));
  ServerLogTranscriptTable table;
  table.resize(900, 560);
  table.show();
  // The window's stream starts with what the log already holds, the burst and the engine's paced
  // lines. Rows are counted from 0, so row 100,200 is the first one written while the window
  // watches.
  const std::size_t replayed = burst + paced;
  std::int64_t shownRows = 0;
  std::int64_t windowBurstEnd = 0;
  std::vector<double> windowLatency;
  bool pending = false;
  std::size_t refreshes = 0, changes = 0;
  double refreshMilliseconds = 0;
  // Brings the table up to date and measures the rows that are new since the last call. `pending`
  // is cleared first, so a change reported during the update queues another refresh and is not
  // lost.
  const auto refresh = [&] {
    pending = false;
    ++refreshes;
    const std::int64_t refreshStarted = now_ns();
    const auto& snapshot = model->transcriptSnapshot();
    if (!snapshot) return;
    table.update(model->transcript(), snapshot, model->searchResult(), model->selectedFindMatch(),
                 model->findNavigationRevision(), model->hasActiveFindQuery());
    const std::int64_t rows = table.model()->rowCount();
    // Taken after the table's update, so the latency includes the time the update took. Rows that
    // appear in the same refresh share it.
    const std::int64_t t = now_ns();
    for (std::int64_t row = shownRows; row < rows; ++row) {
      // Replayed rows carry old stamps, and their age would swamp the latency figures.
      if (static_cast<std::size_t>(row) < replayed) continue;
      const auto [seq, stamp] =
          parse(table.model()->data(table.model()->index(static_cast<int>(row), 0)).toString().toStdString());
      if (seq > 0) windowLatency.push_back(static_cast<double>(t - stamp) / 1e6);
    }
    if (windowBurstEnd == 0 && rows >= static_cast<std::int64_t>(burst)) windowBurstEnd = t;
    shownRows = rows;
    refreshMilliseconds += static_cast<double>(now_ns() - refreshStarted) / 1e6;
  };
  // Many changes share one refresh: the first queues a zero timer, and those that follow before it
  // fires are covered by it. The timer is bound to the table, so it does not fire once the table
  // is gone.
  model->setObserver([&] {
    ++changes;
    if (pending) return;
    pending = true;
    QTimer::singleShot(0, &table, refresh);
  });
  ProcessScanEntry entry = testing::server(server->pid, root.string(), "Server");
  entry.evidence.push_back(testing::evidence("process_instance_id", *instanceID));
  // The clock starts before the model learns of the server, so starting the stream counts in the
  // window's time as it does in the engine's.
  const std::int64_t windowStarted = now_ns();
  model->update(testing::snapshot({entry}));
  if (!waitUntil([&] { return windowBurstEnd != 0; }, std::chrono::seconds(300), true)) die("the window fell short");
  const double windowSeconds = static_cast<double>(windowBurstEnd - windowStarted) / 1e9;
  std::printf("window burst: %zu model changes, %zu refreshes taking %.0f ms in all\n", changes, refreshes,
              refreshMilliseconds);
  // Pacing starts after the replay has been shown; otherwise the new lines would wait behind the
  // backlog and their latency would measure that.
  waitUntil([&] { return shownRows >= static_cast<std::int64_t>(replayed); }, std::chrono::seconds(30), true);
  // The lines come from a second thread because this one must keep running Qt events to show them.
  std::thread pacer([&] { handOver(paced, std::chrono::milliseconds(20)); });
  waitUntil([&] { return shownRows >= static_cast<std::int64_t>(replayed + paced); }, std::chrono::seconds(30), true);
  pacer.join();
  model->close();

  // More rounds, alternating. Most of the engine's own time goes to finding the log's writer among
  // every process of the host, so its rate moves with the host's load from run to run and one run
  // of each compares badly: the rate figure is the ratio of the medians.
  std::vector<double> engineRuns{engineSeconds}, windowRuns{windowSeconds};
  constexpr int extraRounds = 4;
  for (int round = 0; round < extraRounds; ++round) {
    {
      const std::int64_t started = now_ns();
      auto run = velmora::platform::spawn(streamRequest);
      if (!run) die(run.error().text());
      std::string buffer;
      char chunk[1 << 16];
      std::int64_t ended = 0;
      while (ended == 0) {
        const ssize_t n = ::read(run->stdout_pipe.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
          // Stops at the burst's last line, although the log by now also holds the paced ones, so
          // each round times the same 100,000 lines.
          if (parse(std::string_view(buffer).substr(start, end - start)).first == burst) ended = now_ns();
          start = end + 1;
        }
        buffer.erase(0, start);
      }
      ::kill(run->pid, SIGTERM);
      ::waitid(P_PIDFD, static_cast<id_t>(run->pidfd.get()), &info, WEXITED);
      // Checked after the engine has been ended and reaped, so a failed round does not leave it
      // running.
      if (ended == 0) die("the engine fell short");
      engineRuns.push_back(static_cast<double>(ended - started) / 1e9);
    }
    {
      // A fresh set for each round, as the first one was moved into its model.
      ServerLogViewerDependencies again;
      again.actor = &actor;
      again.client = std::make_shared<ServerLogStreamClient>(std::make_shared<EngineCommandRunner>());
      again.measurer = std::make_shared<TranscriptTextMeasurer>();
      again.resolveEngine = [&]() -> std::expected<std::string, EngineCommandError> { return engine.string(); };
      auto roundModel =
          ServerLogViewerViewModel::make(*ServerLogViewerTarget::make(root.string(), "Server", "P"), std::move(again));
      ServerLogTranscriptTable roundTable;
      roundTable.resize(900, 560);
      roundTable.show();
      std::int64_t ended = 0;
      bool queued = false;
      roundModel->setObserver([&] {
        if (queued) return;
        queued = true;
        QTimer::singleShot(0, &roundTable, [&] {
          queued = false;
          const auto& snapshot = roundModel->transcriptSnapshot();
          if (!snapshot) return;
          roundTable.update(roundModel->transcript(), snapshot, roundModel->searchResult(),
                            roundModel->selectedFindMatch(), roundModel->findNavigationRevision(),
                            roundModel->hasActiveFindQuery());
          if (ended == 0 && roundTable.model()->rowCount() >= static_cast<int>(burst)) ended = now_ns();
        });
      });
      const std::int64_t started = now_ns();
      roundModel->update(testing::snapshot({entry}));
      if (!waitUntil([&] { return ended != 0; }, std::chrono::seconds(300), true)) die("the window fell short");
      windowRuns.push_back(static_cast<double>(ended - started) / 1e9);
      roundModel->close();
      // The observer refers to locals of this block, so it is cleared before they go. The 200 ms
      // of events that follow let timers already queued run while the table and model still exist.
      roundModel->setObserver({});
      const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (std::chrono::steady_clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }
  // Takes a copy, so sorting leaves the caller's list in round order. With five runs it picks the
  // third smallest. The list must not be empty.
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::string rounds;
  for (std::size_t i = 0; i < engineRuns.size(); ++i)
    rounds += fmt::format("{}{:.2f}/{:.2f} s", i ? ", " : "", engineRuns[i], windowRuns[i]);
  // Times are divided engine by window, which equals window rate by engine rate: 2.00 s against
  // 2.10 s gives 0.95x.
  std::printf(
      "100,000 lines over %zu alternating rounds (engine/window: %s): median engine %.2f s, window %.2f s:"
      " %.2fx (target >= 0.9x)\n",
      engineRuns.size(), rounds.c_str(), median(engineRuns), median(windowRuns),
      median(engineRuns) / median(windowRuns));
  ::kill(server->pid, SIGKILL);
  ::waitid(P_PIDFD, static_cast<id_t>(server->pidfd.get()), &info, WEXITED);

  const double engineRate = static_cast<double>(burst) / engineSeconds;
  const double windowRate = static_cast<double>(burst) / windowSeconds;
  std::printf(
      "100,000 lines: engine alone %.0f lines/s (%.2f s), window %.0f lines/s (%.2f s): %.2fx (target >= 0.9x)\n",
      engineRate, engineSeconds, windowRate, windowSeconds, windowRate / engineRate);
  const auto e = bench::summarize(engineLatency);
  const auto w = bench::summarize(windowLatency);
  // The two sets hold different lines, so the app's share is the difference of the medians and of
  // the p90s, not a figure per line.
  std::printf(
      "paced lines (%zu, %zu): engine alone median %.2f ms p90 %.2f ms; shown in the window median %.2f ms p90 %.2f ms;"
      " the app adds median %.2f ms, p90 %.2f ms (target <= 16 ms)\n",
      engineLatency.size(), windowLatency.size(), e.median_ms, e.p90_ms, w.median_ms, w.p90_ms,
      w.median_ms - e.median_ms, w.p90_ms - e.p90_ms);

  // 3. Jumps in a 1,000,000-line transcript.
  auto made = ServerLogTranscript::create(std::make_shared<TranscriptTextMeasurer>());
  if (!made) die(made.error().description());
  std::shared_ptr<ServerLogTranscript> transcript = std::move(*made);
  std::vector<ServerLogLine> batch;
  for (std::uint64_t n = 1; n <= 1'000'000; ++n) {
    std::string text = fmt::format("2026-03-01 10:20:30,123 INFO [Server.Thread-{}] request {} handled", n % 32, n);
    // Pads each line with spaces to 140 bytes, so rows have one size whatever the digits in their
    // number.
    text.resize(140, ' ');
    batch.push_back({n, std::move(text)});
    if (batch.size() == 256) {
      if (!transcript->append(batch)) die("append");
      batch.clear();
    }
  }
  const auto snapshot = *transcript->snapshot();
  ServerLogTranscriptPageCache cache;
  cache.reset(transcript, snapshot);
  // Read once the transcript is built, so the growth printed covers the jumps and not the
  // building.
  const std::int64_t residentBefore = residentBytes();
  // The fixed seed gives the same sequence of jumps on each run.
  std::mt19937_64 random(7);
  std::vector<double> reads;
  for (int jump = 0; jump < 2000; ++jump) {
    const auto row = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(snapshot.lineCount));
    // Asked before the read, which may itself bring the page in. The subtraction gives the page's
    // first row: with pages of 100 rows, row 257 would give 200.
    const bool cached = cache.holdsPageStartingAt(row - row % ServerLogTranscriptPageCache::pageRows);
    const std::int64_t start = now_ns();
    const auto line = cache.line(row);
    const double ms = static_cast<double>(now_ns() - start) / 1e6;
    if (!line) die("a row could not be read");
    // Rows found in the cache are left out, as they would pull the figures down. The number of
    // reads printed can therefore be below 2,000.
    if (!cached) reads.push_back(ms);
  }
  const std::int64_t residentAfter = residentBytes();
  const auto r = bench::summarize(reads);
  std::printf(
      "1,000,000-line transcript, %zu page reads: median %.3f ms, p90 %.3f ms, max %.3f ms (target < 10 ms);"
      " cache %.1f MiB in %zu pages (target <= 16 MiB); resident set +%.1f MiB\n",
      reads.size(), r.median_ms, r.p90_ms, r.max_ms, static_cast<double>(cache.contentByteCount()) / 1048576.0,
      cache.pageCount(), static_cast<double>(residentAfter - residentBefore) / 1048576.0);
  std::printf("load average at end: %s\n", bench::load_average().c_str());
  return 0;
}
