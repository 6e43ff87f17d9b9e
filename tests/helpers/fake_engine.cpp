// A stand-in for the engine in the desktop app's tests: a native program whose behaviour is a
// script of actions, run in order. Actions come from FAKE_ENGINE_ACTIONS (one per line) and then
// from the arguments; arguments that are not actions (the engine options a client builds) are
// ignored, except "--cancel-file PATH", which names the marker that wait-cancel polls.
//
// Actions:
//   out:TEXT / err:TEXT         write TEXT (with \n, \t, \\ escapes) to stdout / stderr; in
//                               stdout text "@PROJECT_ROOT@" stands for the --project-root value
//   out-each-target:TEXT        write TEXT once for each object of the "--targets-json" list, with
//                               "@TARGET_ID@" and "@PROJECT_ROOT@" standing for its fields as the
//                               list writes them (JSON-escaped)
//   out-hex:HEX / err-hex:HEX   write raw bytes
//   out-bytes:N[:CHUNK] / err-bytes:N[:CHUNK]   write N bytes of "a" (a line feed every 64),
//                               CHUNK bytes per write
//   out-file:PATH               copy a file to stdout
//   err-chunks:PATH:N,N,...     copy a file to stderr in chunks of these sizes (the rest in one),
//                               pausing 5 ms between chunks so a reader sees them apart
//   replay:DIR                  play a recorded run: DIR/stderr in the chunks of DIR/chunks (sizes
//                               separated by commas, optional), then DIR/stdout, then exit with
//                               DIR/status (default 0)
//   sleep:MS                    sleep
//   ignore-term                 ignore SIGTERM from now on
//   echo-stdin                  copy stdin to stdout until its end
//   close-stdin                 close stdin
//   read-stdin-after:MS         wait MS, then read stdin to its end and discard it
//   wait-cancel:STATUS          poll the --cancel-file path every 10 ms, exit STATUS once it exists
//   await-cancel                the same poll, then go on with the next action
//   print-argv                  write each argument on a line of stdout
//   print-env:NAME              write NAME=value (or NAME unset) on a line of stdout
//   pid-file:PATH               write our pid to PATH
//   exit:N                      exit with status N
//   signal:N                    end through signal N
//   sign-worker:MODE            the request-signing worker's channel: reads request lines from stdin
//                               until its end and answers each by MODE: "answer" (a proof of the
//                               right form; its signature is not a real one), "null" (a refusal),
//                               "reverse" (each two requests answered in the opposite order),
//                               "unknown-id", "overlong" (8,193 bytes and no line feed), "not-json",
//                               "silent"; with FAKE_SIGNER_LOG=PATH every line is appended to PATH
//                               after our pid
// FAKE_ENGINE_SCRIPT_DIR=DIR scripts each subcommand (the first argument that is not an option or
// the value of "--config"): the n-th call of SUB plays the actions of DIR/SUB.n, or of DIR/SUB when
// that file is missing (one action per line), after writing its environment to DIR/SUB.env.n and
// then its arguments to DIR/SUB.argv.n. A call for one exact project ("--max-results 1" with an
// "--explicit-project-root") plays DIR/SUB.exact before DIR/SUB, when that file exists.
// FAKE_ENGINE_ARGV_FILE=PATH also writes the arguments to PATH, one per line;
// FAKE_ENGINE_ENV_FILE=PATH writes the environment to PATH, one NAME=value per line.

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

void writeBytes(int fd, const std::string& amount) {
  const auto colon = amount.find(':');
  const long long total = std::atoll(amount.substr(0, colon).c_str());
  const long long chunk =
      colon == std::string::npos ? 65536 : std::max(1LL, std::atoll(amount.substr(colon + 1).c_str()));
  std::string block;
  for (long long i = 0; i < std::min(total, chunk); ++i) block += (i % 64 == 63) ? '\n' : 'a';
  for (long long done = 0; done < total;) {
    const long long n = std::min(chunk, total - done);
    writeAll(fd, block.substr(0, static_cast<std::size_t>(n)));
    done += n;
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeChunks(int fd, const std::string& data, const std::string& sizes) {
  std::size_t done = 0;
  std::istringstream list(sizes);
  for (std::string size; std::getline(list, size, ',') && done < data.size();) {
    const std::size_t n = std::min<std::size_t>(std::strtoull(size.c_str(), nullptr, 10), data.size() - done);
    writeAll(fd, data.substr(done, n));
    done += n;
    ::usleep(5000);
  }
  writeAll(fd, data.substr(done));
}

// The "id" text of a request line (the app writes no escaped quote in one).
std::string requestID(const std::string& line) {
  const std::string marker = "\"id\":\"";
  const auto at = line.find(marker);
  if (at == std::string::npos) return "";
  const auto end = line.find('"', at + marker.size());
  return line.substr(at + marker.size(), end - at - marker.size());
}

std::string answerLine(const std::string& id, bool refused) {
  if (refused) return "{\"id\":\"" + id + "\",\"proof\":null}\n";
  return "{\"id\":\"" + id +
         "\",\"proof\":{\"device_id\":\"0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f\",\"timestamp\":\"2030-01-01T00:00:00Z\","
         "\"nonce\":\"" +
         std::string(64, 'a') + "\",\"signature\":\"" + std::string(128, 'b') + "\"}}\n";
}

void runSigningWorker(const std::string& mode) {
  const char* log = std::getenv("FAKE_SIGNER_LOG");
  std::string held;
  std::string pending;
  char buffer[8192];
  for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (log != nullptr) std::ofstream(log, std::ios::app) << ::getpid() << " " << line << "\n";
      const std::string id = requestID(line);
      if (mode == "answer" || mode == "null") {
        writeAll(1, answerLine(id, mode == "null"));
      } else if (mode == "reverse") {
        if (held.empty()) {
          held = id;
        } else {
          writeAll(1, answerLine(id, false) + answerLine(held, false));
          held.clear();
        }
      } else if (mode == "unknown-id") {
        writeAll(1, answerLine("00000000-0000-4000-8000-000000000000", false));
      } else if (mode == "overlong") {
        writeAll(1, std::string(8193, 'a'));
      } else if (mode == "not-json") {
        writeAll(1, "not json\n");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Written whole under a temporary name and renamed, so a test that sees the file reads all of it.
  const auto writeWhole = [](const std::string& file, const std::string& text) {
    const std::string temporary = file + ".partial";
    { std::ofstream(temporary) << text; }
    std::rename(temporary.c_str(), file.c_str());
  };
  std::string argumentLines;
  for (const auto& a : args) argumentLines += a + '\n';
  std::string environmentLines;
  for (char** e = environ; *e != nullptr; ++e) environmentLines += std::string(*e) + '\n';
  if (const char* file = std::getenv("FAKE_ENGINE_ARGV_FILE")) writeWhole(file, argumentLines);
  if (const char* file = std::getenv("FAKE_ENGINE_ENV_FILE")) writeWhole(file, environmentLines);
  std::string cancelFile;
  std::string projectRoot;
  std::string targetsJSON;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--cancel-file") cancelFile = args[i + 1];
    if (args[i] == "--project-root") projectRoot = args[i + 1];
    if (args[i] == "--targets-json") targetsJSON = args[i + 1];
  }
  std::vector<std::string> actions;
  if (const char* dir = std::getenv("FAKE_ENGINE_SCRIPT_DIR")) {
    std::string subcommand;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--config") {
        ++i;
      } else if (!args[i].empty() && args[i][0] != '-') {
        subcommand = args[i];
        break;
      }
    }
    const std::string base = std::string(dir) + "/" + subcommand;
    const int counter = ::open((base + ".calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The appended byte's own end is the call's number: the file's size may already include a
    // call that started at the same time.
    off_t end = -1;
    if (counter >= 0 && ::write(counter, "x", 1) == 1 && (end = ::lseek(counter, 0, SEEK_CUR)) > 0) {
      const std::string call = std::to_string(end);
      // Whole or not at all: the call is already counted, and a reader may look at once. The
      // arguments come last, so a reader that has them has the environment too.
      writeWhole(base + ".env." + call, environmentLines);
      writeWhole(base + ".argv." + call, argumentLines);
      std::string script = readAll(base + "." + call);
      // A discovery of one exact project (at most one row, for one explicit root) may have a
      // script of its own.
      const bool exact = std::find(args.begin(), args.end(), "--explicit-project-root") != args.end() &&
                         std::adjacent_find(args.begin(), args.end(), [](const std::string& a, const std::string& b) {
                           return a == "--max-results" && b == "1";
                         }) != args.end();
      if (script.empty() && exact) script = readAll(base + ".exact");
      if (script.empty()) script = readAll(base);
      std::istringstream lines(script);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) actions.push_back(line);
      }
    }
    if (counter >= 0) ::close(counter);
  }
  if (const char* scripted = std::getenv("FAKE_ENGINE_ACTIONS")) {
    std::istringstream lines(scripted);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) actions.push_back(line);
    }
  }
  actions.insert(actions.end(), args.begin(), args.end());

  for (const auto& action : actions) {
    const auto colon = action.find(':');
    const std::string verb = action.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
    if (verb == "out") {
      std::string text = unescape(value);
      for (auto at = text.find("@PROJECT_ROOT@"); at != std::string::npos; at = text.find("@PROJECT_ROOT@", at))
        text.replace(at, 14, projectRoot);
      writeAll(1, text);
    } else if (verb == "out-each-target") {
      // The string value of `key` in each object, in list order; the app writes no quote inside one.
      const auto values = [&](const std::string& key) {
        std::vector<std::string> found;
        const std::string marker = "\"" + key + "\":\"";
        for (auto at = targetsJSON.find(marker); at != std::string::npos; at = targetsJSON.find(marker, at)) {
          at += marker.size();
          const auto end = targetsJSON.find('"', at);
          found.push_back(targetsJSON.substr(at, end - at));
        }
        return found;
      };
      const auto ids = values("target_id");
      const auto roots = values("project_root");
      std::string all;
      for (std::size_t i = 0; i < ids.size() && i < roots.size(); ++i) {
        std::string text = unescape(value);
        for (auto at = text.find("@TARGET_ID@"); at != std::string::npos; at = text.find("@TARGET_ID@", at))
          text.replace(at, 11, ids[i]);
        for (auto at = text.find("@PROJECT_ROOT@"); at != std::string::npos; at = text.find("@PROJECT_ROOT@", at))
          text.replace(at, 14, roots[i]);
        all += text;
      }
      writeAll(1, all);
    } else if (verb == "err") {
      writeAll(2, unescape(value));
    } else if (verb == "out-hex") {
      writeAll(1, fromHex(value));
    } else if (verb == "err-hex") {
      writeAll(2, fromHex(value));
    } else if (verb == "out-bytes") {
      writeBytes(1, value);
    } else if (verb == "err-bytes") {
      writeBytes(2, value);
    } else if (verb == "out-file") {
      writeAll(1, readAll(value));
    } else if (verb == "err-chunks") {
      const auto sizes = value.rfind(':');
      writeChunks(2, readAll(value.substr(0, sizes)), value.substr(sizes + 1));
    } else if (verb == "replay") {
      writeChunks(2, readAll(value + "/stderr"), readAll(value + "/chunks"));
      writeAll(1, readAll(value + "/stdout"));
      const std::string status = readAll(value + "/status");
      return status.empty() ? 0 : std::atoi(status.c_str());
    } else if (verb == "sleep") {
      ::usleep(static_cast<useconds_t>(std::atoi(value.c_str())) * 1000);
    } else if (verb == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (verb == "echo-stdin") {
      char buffer[65536];
      for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;)
        writeAll(1, std::string(buffer, static_cast<std::size_t>(n)));
    } else if (verb == "close-stdin") {
      ::close(0);
    } else if (verb == "read-stdin-after") {
      ::usleep(static_cast<useconds_t>(std::atoi(value.c_str())) * 1000);
      char buffer[65536];
      while (::read(0, buffer, sizeof buffer) > 0) {
      }
    } else if (verb == "wait-cancel") {
      struct stat st {};
      while (cancelFile.empty() || ::lstat(cancelFile.c_str(), &st) != 0) ::usleep(10000);
      return std::atoi(value.c_str());
    } else if (verb == "await-cancel") {
      struct stat st {};
      while (cancelFile.empty() || ::lstat(cancelFile.c_str(), &st) != 0) ::usleep(10000);
    } else if (verb == "print-argv") {
      for (const auto& a : args) writeAll(1, a + "\n");
    } else if (verb == "print-env") {
      const char* v = std::getenv(value.c_str());
      writeAll(1, v ? value + "=" + v + "\n" : value + " unset\n");
    } else if (verb == "pid-file") {
      std::ofstream(value) << ::getpid() << '\n';
    } else if (verb == "exit") {
      return std::atoi(value.c_str());
    } else if (verb == "sign-worker") {
      runSigningWorker(value);
      return 0;
    } else if (verb == "signal") {
      const int sig = std::atoi(value.c_str());
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    }
  }
  return 0;
}
