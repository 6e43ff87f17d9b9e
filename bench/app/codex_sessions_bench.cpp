// The Codex readers against plain tools over the same files, in a scratch folder (page cache warm):
// - a session reader pass when nothing changed (the fingerprint skip), for a Codex folder of 20
//   files (target < 1 ms);
// - a full read of 2,000 threads with 64 uncached rollouts of 128 KiB (a new reader each run),
//   against `sqlite3 -readonly` running the same query and `tail -c 131072` of the 64 rollouts
//   (target within 1.2x; moonshot 1.0x);
// - the log reader's full read of 12 MiB of one process's logs against `grep -c IAB_LIFECYCLE`
//   over the same files (target within 1.3x), with one record line in 50 and, as a worst case, one
//   in 2.
// Run: codex_sessions_bench [runs]. Medians are printed.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../scratch_dir.hpp"
#include "codex_routing/codex_log_snapshot_reader.hpp"
#include "codex_sessions/codex_session_reader.hpp"

extern char** environ;

namespace {

using namespace velmora::mac;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Date = CodexSessionSummary::Date;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "codex_sessions_bench: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double timed(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the command with its output to /dev/null; dies when it fails.
void run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // grep -c answers 1 when it counts nothing; every other failure ends the bench.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) die(argv[0] + " failed");
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::int64_t millis(Date date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) die(error ? error : sql);
}

// A state database of `threads` rows (the first `withRollouts` with a 128 KiB + rollout of their
// own) and the Codex app's other files.
void makeCodexFolder(const fs::path& codex, int threads, int withRollouts, Date now) {
  fs::create_directories(codex / "sessions");
  sqlite3* db = nullptr;
  if (sqlite3_open((codex / "state_5.sqlite").c_str(), &db) != SQLITE_OK) die("cannot create the database");
  exec(db,
       "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, title TEXT, updated_at_ms INTEGER, "
       "created_at_ms INTEGER, source TEXT, thread_source TEXT, agent_path TEXT)");
  exec(db, "BEGIN");
  const std::string filler(800, 'x');
  std::string rollout;
  while (rollout.size() < 140'000)
    rollout += "{\"timestamp\":\"2026-03-04T10:00:00.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":"
               "\"agent_message\",\"message\":\"" + filler + "\"}}\n";
  rollout += "{\"timestamp\":\"2026-03-04T10:00:01.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\"}}\n";
  for (int i = 0; i < threads; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    const auto activity = millis(now) - i * 60'000LL;
    exec(db, std::string("INSERT INTO threads VALUES ('") + id + "', 'sessions/" + id + ".jsonl', '/w/project" +
                 std::to_string(i % 30) + "', 'Thread " + std::to_string(i) + "', " + std::to_string(activity) + ", " +
                 std::to_string(activity - 3'600'000) + ", 'vscode', 'user', NULL)");
    if (i < withRollouts) write(codex / "sessions" / (std::string(id) + ".jsonl"), rollout);
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
  write(codex / ".codex-global-state.json", "{\"thread-workspace-root-hints\":{}}");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  bench::Scratch scratch("velmora-codex-bench");
  const Date now = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());

  // 1. The pass that finds nothing changed, in a Codex folder of 20 files.
  {
    const auto codex = scratch.root / "small/.codex";
    makeCodexFolder(codex, 10, 10, now);
    for (int i = 0; i < 8; ++i) write(codex / ("other-" + std::to_string(i)), "x");
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(codex)) files += entry.is_regular_file();
    CodexSessionReader reader(codex.string());
    if (!reader.loadRecentSessions(now, false)) die("the first pass read nothing");
    std::vector<double> skips;
    for (int i = 0; i < 200; ++i) {
      std::optional<std::vector<CodexSessionSummary>> answer;
      skips.push_back(timed([&] { answer = reader.loadRecentSessions(now + std::chrono::milliseconds(i), false); }));
      if (answer) die("an unchanged pass read the database");
    }
    std::printf("unchanged pass (%zu files): median %.3f ms (target < 1 ms)\n", files, median(skips));
  }

  // 2. A full read of 2,000 threads with 64 uncached 128 KiB rollouts.
  {
    const auto codex = scratch.root / "large/.codex";
    makeCodexFolder(codex, 2000, 64, now);
    const auto database = (codex / "state_5.sqlite").string();
    const std::set<std::string> columns = {"id",      "rollout_path", "cwd",           "title",     "updated_at_ms",
                                           "created_at_ms", "source",  "thread_source", "agent_path"};
    auto query = *CodexSessionReader::threadQuery(columns, false);
    const auto cutoff = std::to_string(millis(now - CodexSessionPresentation::historyInterval));
    query.replace(query.find(" >= ?"), 5, " >= " + cutoff);
    std::vector<std::string> tail = {"tail", "-c", "131072"};
    for (const auto& entry : fs::directory_iterator(codex / "sessions")) tail.push_back(entry.path().string());
    std::vector<double> ours, tools;
    std::size_t sessions = 0;
    for (int r = 0; r < runs; ++r) {
      tools.push_back(timed([&] {
        run({"sqlite3", "-readonly", database, query});
        run(tail);
      }));
      ours.push_back(timed([&] {
        CodexSessionReader reader(codex.string());
        const auto read = reader.loadRecentSessions(now, false);
        if (!read) die("the full read failed");
        sessions = read->size();
      }));
    }
    const double a = median(ours), b = median(tools);
    std::printf("full read (%zu sessions, 64 rollouts): median %.2f ms; sqlite3 + tail: %.2f ms; %.2fx (target <= 1.2x, moonshot 1.0x)\n",
                sessions, a, b, a / b);
  }

  // 3. The log reader's full read of 12 MiB against grep -c, for two mixes of lines: one record line
  // (an owner sync or a renderer state, in turn) in every `every` lines.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd(day);
  char folder[32];
  std::snprintf(folder, sizeof folder, "%04d/%02u/%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  const std::string ts = CodexLogLineGrammar::timestampText(now - std::chrono::minutes(5));
  for (const int every : {50, 2}) {
    const auto logs = scratch.root / ("logs-" + std::to_string(every));
    std::string chunk;
    int n = 0;
    while (chunk.size() < (1 << 20) - 300) {
      ++n;
      if (n % every != 0)
        chunk += ts + " info [main] some other line of the Codex app about its network and its extensions\n";
      else if (n / every % 2 == 0)
        chunk += ts + " info [electron-message-handler] IAB_LIFECYCLE received browser sidebar owner sync windowId=" +
                 std::to_string(n % 9) + " conversationId=0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0 originWebContentsId=" +
                 std::to_string(n % 9) + " ownerRoutePath=/local/0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0\n";
      else
        chunk += ts + " info [renderer] rendererWindowAppearance=primary rendererWindowId=" + std::to_string(n % 9) +
                 " rendererWindowVisible=true rendererWindowFocused=false\n";
    }
    std::vector<std::string> grep = {"grep", "-c", "IAB_LIFECYCLE"};
    for (int f = 0; f < 12; ++f) {
      const auto file = logs / folder / ("codex-desktop-main-42-t0-" + std::to_string(f) + ".log");
      write(file, chunk);
      grep.push_back(file.string());
    }
    std::vector<double> ours, tools;
    for (int r = 0; r < runs; ++r) {
      tools.push_back(timed([&] { run(grep); }));
      ours.push_back(timed([&] {
        CodexLogReadBudget budget(CodexLogWindowSnapshotReader::maximumReadBytes + 1000);
        const auto read = CodexLogWindowSnapshotReader::readWithCheckpoint(
            42, now, logs.string(), &budget, true, CodexLogWindowSnapshotReader::maximumReadBytes, std::nullopt);
        if (!read || read->snapshot.latestOwnerSyncByWindowID.empty()) die("the log read failed");
      }));
    }
    const double a = median(ours), b = median(tools);
    std::printf("log read (12 MiB, one record line in %d): median %.2f ms; grep -c: %.2f ms; %.2fx (target <= 1.3x)\n",
                every, a, b, a / b);
  }
  return 0;
}
