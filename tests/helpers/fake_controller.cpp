// A stand-in build controller that prints a script on standard output and reads its standard
// input only where a step says so (otherwise commands fill the pipe). Each argument is one step:
//   sleep=MS     waits that many milliseconds
//   oversized    a line of 1 MiB + 1 bytes, its line feed included
//   fill=N       a line of N bytes, then a line feed
//   non-utf8     a line of invalid UTF-8
//   raw=TEXT     TEXT as it is, "\r", "\n" and "\t" decoded, nothing added
//   hold         waits until killed
//   log=PATH     appends every line read from standard input to PATH from here on
//   await=TEXT   reads standard-input lines until one starts with TEXT ("\t" decoded); the end
//                of input ends the controller (exit 5); a "CANCEL" line ends it (exit 0) after
//                printing the on-cancel text, unless ignore-cancel was given
//   on-cancel=TEXT  what a CANCEL prints first (TEXT with "\t" decoded, then a line feed)
//   ignore-cancel   CANCEL lines are read and ignored
//   drain        reads (and logs) standard-input lines until the end of input, then goes on
//   waitfile=PATH   waits until PATH exists
//   touch=PATH      creates PATH
//   atexit=PATH     creates PATH whenever the controller ends by itself
//   TEXT         TEXT with "\t" decoded, then a line feed
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'r' || next == 'n' || next == 't') {
        out.push_back(next == 'r' ? '\r' : next == 'n' ? '\n' : '\t');
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void emit(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::string g_log;
std::string g_at_exit;
std::string g_on_cancel;
bool g_ignore_cancel = false;

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

[[noreturn]] void finish(int code) {
  if (!g_at_exit.empty()) touch(g_at_exit);
  std::_Exit(code);
}

void log_line(const std::string& line) {
  if (g_log.empty()) return;
  const int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = line + "\n";
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

void await_line(const std::string& prefix) {
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    if (line.starts_with(prefix)) return;
    if (line == "CANCEL" && !g_ignore_cancel) {
      if (!g_on_cancel.empty()) emit(g_on_cancel + "\n");
      finish(0);
    }
  }
  finish(5);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    if (step.starts_with("sleep=")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[i] + 6)));
    } else if (step == "oversized") {
      emit(std::string(1'048'576, 'x') + "\n");
    } else if (step.starts_with("fill=")) {
      emit(std::string(std::strtoull(argv[i] + 5, nullptr, 10), 'y') + "\n");
    } else if (step == "non-utf8") {
      emit("VLJPS\t\xff\xfe\n");
    } else if (step.starts_with("raw=")) {
      emit(decode(step.substr(4)));
    } else if (step == "hold") {
      for (;;) ::pause();
    } else if (step.starts_with("log=")) {
      g_log = std::string(step.substr(4));
    } else if (step.starts_with("await=")) {
      await_line(decode(step.substr(6)));
    } else if (step.starts_with("on-cancel=")) {
      g_on_cancel = decode(step.substr(10));
    } else if (step == "ignore-cancel") {
      g_ignore_cancel = true;
    } else if (step == "drain") {
      std::string line;
      while (std::getline(std::cin, line)) log_line(line);
    } else if (step.starts_with("waitfile=")) {
      while (!std::filesystem::exists(std::string(step.substr(9)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step.starts_with("touch=")) {
      touch(std::string(step.substr(6)));
    } else if (step.starts_with("atexit=")) {
      g_at_exit = std::string(step.substr(7));
    } else {
      emit(decode(step) + "\n");
    }
  }
  finish(0);
}
