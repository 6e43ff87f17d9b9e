// A stand-in build controller that prints a script on standard output and never reads its
// standard input (so commands fill the pipe). Each argument is one step:
//   sleep=MS     waits that many milliseconds
//   oversized    a line of 1 MiB + 1 bytes, its line feed included
//   fill=N       a line of N bytes, then a line feed
//   non-utf8     a line of invalid UTF-8
//   raw=TEXT     TEXT as it is, "\r", "\n" and "\t" decoded, nothing added
//   hold         waits until killed
//   TEXT         TEXT with "\t" decoded, then a line feed
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
    } else {
      emit(decode(step) + "\n");
    }
  }
  return 0;
}
