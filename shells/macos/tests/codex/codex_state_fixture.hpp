#pragma once
// A Codex folder as the Codex desktop app leaves it, written by the tests: a state database with a
// `threads` table of a chosen schema (through the SQLite API, or by a writer process that keeps it
// open in write-ahead-log mode), rollout files and the global state file. The app only reads these.

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "codex_fixtures.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::testing::codex {

// Every column the reader knows, with SQLite types that leave values as written.
inline const std::vector<std::string> kAllColumns = {
    "id TEXT",          "rollout_path TEXT", "cwd TEXT",          "name TEXT",        "title TEXT",
    "updated_at_ms INTEGER", "recency_at_ms INTEGER", "updated_at REAL", "recency_at REAL", "created_at_ms INTEGER",
    "created_at REAL",  "source TEXT",       "thread_source TEXT", "agent_path TEXT"};

class CodexStateDatabase {
 public:
  CodexStateDatabase(const std::filesystem::path& file, const std::vector<std::string>& columns)
      : file_(file) {
    std::filesystem::create_directories(file.parent_path());
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    std::string create = "CREATE TABLE threads (";
    for (std::size_t i = 0; i < columns.size(); ++i) create += (i ? ", " : "") + columns[i];
    exec(create + ")");
  }
  ~CodexStateDatabase() { sqlite3_close(db_); }
  CodexStateDatabase(const CodexStateDatabase&) = delete;
  CodexStateDatabase& operator=(const CodexStateDatabase&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << " " << sql;
    sqlite3_free(error);
  }
  // One row: column name to its SQL literal.
  void insert(const std::map<std::string, std::string>& values) {
    std::string names, literals;
    for (const auto& [name, literal] : values) {
      names += (names.empty() ? "" : ", ") + name;
      literals += (literals.empty() ? "" : ", ") + literal;
    }
    exec("INSERT INTO threads (" + names + ") VALUES (" + literals + ")");
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
};

// The Codex app keeping its database open and writing on, as another process does: Debian's
// sqlite3 shell on the file, in write-ahead-log mode, running each statement it is sent and
// answering when done. Another process matters: SQLite shares one mapping of the "-shm" index
// between the connections of one process.
class CodexAppWriter {
 public:
  explicit CodexAppWriter(const std::filesystem::path& file) {
    int input[2], output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string path = file.string();
    const char* argv[] = {"stdbuf", "-oL", "sqlite3", "-batch", "-bail", path.c_str(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "stdbuf", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    commands_ = ::fdopen(input[1], "w");
    answers_ = ::fdopen(output[0], "r");
    run("PRAGMA journal_mode=WAL");
  }
  ~CodexAppWriter() {
    ::fclose(commands_);
    ::fclose(answers_);
    ::waitpid(pid_, nullptr, 0);
  }
  CodexAppWriter(const CodexAppWriter&) = delete;
  CodexAppWriter& operator=(const CodexAppWriter&) = delete;

  // Runs the statement and waits until the shell is done with it.
  void run(const std::string& sql) {
    std::fprintf(commands_, "%s;\n.print done\n", sql.c_str());
    std::fflush(commands_);
    char line[4096];
    while (std::fgets(line, sizeof line, answers_))
      if (std::string(line) == "done\n") return;
    ADD_FAILURE() << "the sqlite3 shell ended at: " << sql;
  }
  void insert(const std::map<std::string, std::string>& values) {
    std::string names, literals;
    for (const auto& [name, literal] : values) {
      names += (names.empty() ? "" : ", ") + name;
      literals += (literals.empty() ? "" : ", ") + literal;
    }
    run("INSERT INTO threads (" + names + ") VALUES (" + literals + ")");
  }

 private:
  pid_t pid_ = -1;
  std::FILE* commands_ = nullptr;
  std::FILE* answers_ = nullptr;
};

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

inline std::int64_t millis(CodexDate date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// One rollout line.
inline std::string event(const std::string& payloadType, const std::string& timestamp = "2026-03-04T10:00:00.000Z") {
  return "{\"timestamp\":\"" + timestamp + "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"" + payloadType + "\"}}\n";
}

// The names, sizes, modification times and contents of everything under a folder: what must not
// change.
struct ListedFile {
  std::uintmax_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::string content;
  bool operator==(const ListedFile&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ListedFile& file) {
    return out << file.size << " bytes, modified " << file.modifiedNanoseconds << " ns, content hash "
               << std::hash<std::string>{}(file.content);
  }
};
inline std::map<std::string, ListedFile> listing(const std::filesystem::path& root) {
  std::map<std::string, ListedFile> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    out[entry.path().string()] = {static_cast<std::uintmax_t>(status.st_size),
                                  status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
                                  S_ISREG(status.st_mode) ? testing::readFile(entry.path()) : std::string()};
  }
  return out;
}

}  // namespace velmora::mac::testing::codex
