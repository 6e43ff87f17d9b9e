// A stand-in BuildMain that opens its write-attestation session as the real one does: one HELLO
// frame with its pid on the inherited socket named by its -D properties and PRELOADED once its
// (empty) preload is done, then it waits until killed. Its other arguments are ignored, except
// these knobs of the tests:
//   --velmora-test-preload-when=PATH  ends its preload only once PATH exists
//   --velmora-test-preload-gap  its preload fails: a GAP instead of PRELOADED
//   --velmora-test-bound=N      answers ARM with READY, then announces the terminal bound N,
//                               and once it is acknowledged publishes FINAL (no writes)
//   --velmora-test-go=PATH      announces the bound only once PATH exists
//   --velmora-test-bound-delay-ms=N  and then N milliseconds later
//   --velmora-test-ack-time=PATH  writes the microseconds from its BOUND to the ACK into PATH
//   --velmora-test-done=PATH    creates PATH after FINAL
//   --velmora-test-exit-when=PATH  exits 0 as soon as PATH exists
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string argument(int argc, char** argv, std::string_view prefix) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view value = argv[i];
    if (value.starts_with(prefix)) return std::string(value.substr(prefix.size()));
  }
  return {};
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

std::string property(int argc, char** argv, std::string_view name) {
  return argument(argc, argv, "-Dvelmora.attestation." + std::string(name) + "=");
}

bool send_frame(int fd, const std::string& body) {
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((body.size() >> shift) & 0xFF));
  frame += body;
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// The body of the next frame; empty at the end of the stream.
std::string read_frame(int fd) {
  unsigned char header[4];
  if (::recv(fd, header, 4, MSG_WAITALL) != 4) return {};
  const std::size_t length = (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
  std::string body(length, '\0');
  if (length > 0 && ::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return {};
  return body;
}

// Reads frames until one ends with `suffix`; false at the end of the stream.
bool await_frame(int fd, const std::string& suffix) {
  for (;;) {
    const std::string body = read_frame(fd);
    if (body.empty()) return false;
    if (body.ends_with(suffix)) return true;
  }
}

void await_file(const std::string& path) {
  while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fd_text = property(argc, argv, "fd");
  if (fd_text.empty()) return 2;
  const int fd = std::atoi(fd_text.c_str());
  const std::string head = "buildmain-terminal-hook.v8\t" + property(argc, argv, "nonce") + "\t" +
                           property(argc, argv, "session") + "\t" + property(argc, argv, "generation") + "\t" +
                           std::to_string(::getpid()) + "\t";
  if (!send_frame(fd, head + "1\tHELLO")) return 3;
  if (const std::string when = argument(argc, argv, "--velmora-test-preload-when="); !when.empty()) await_file(when);
  if (has_flag(argc, argv, "--velmora-test-preload-gap")) {
    // "preload cleanup timed out", base64url without padding.
    if (!send_frame(fd, head + "2\tGAP\tcHJlbG9hZCBjbGVhbnVwIHRpbWVkIG91dA")) return 3;
    for (;;) ::pause();
  }
  if (!send_frame(fd, head + "2\tPRELOADED")) return 3;

  const std::string exit_when = argument(argc, argv, "--velmora-test-exit-when=");
  if (!exit_when.empty()) {
    std::thread([exit_when] {
      await_file(exit_when);
      std::_Exit(0);
    }).detach();
  }
  const std::string bound = argument(argc, argv, "--velmora-test-bound=");
  if (!bound.empty()) {
    if (!await_frame(fd, "\tARM\tactive")) return 4;
    if (!send_frame(fd, head + "3\tREADY\tactive")) return 3;
    if (const std::string go = argument(argc, argv, "--velmora-test-go="); !go.empty()) await_file(go);
    if (const std::string delay = argument(argc, argv, "--velmora-test-bound-delay-ms="); !delay.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
    }
    const auto announced = std::chrono::steady_clock::now();
    if (!send_frame(fd, head + "4\tBOUND\tactive\t" + bound)) return 3;
    if (!await_frame(fd, "\tACK\tactive\t" + bound)) return 4;
    if (const std::string path = argument(argc, argv, "--velmora-test-ack-time="); !path.empty()) {
      const auto waited = std::chrono::steady_clock::now() - announced;
      std::ofstream(path) << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << "\n";
    }
    // The SHA-256 of no write at all.
    constexpr std::string_view kNoWrites = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    if (!send_frame(fd, head + "5\tFINAL\tactive\t0\t" + std::string(kNoWrites) + "\t" + bound)) return 3;
    if (const std::string done = argument(argc, argv, "--velmora-test-done="); !done.empty()) {
      const int made = ::open(done.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (made >= 0) ::close(made);
    }
  }
  for (;;) ::pause();
}
