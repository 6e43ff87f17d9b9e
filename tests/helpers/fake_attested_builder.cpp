// A stand-in BuildMain that opens its write-attestation session as the real one does: one HELLO
// frame with its pid on the inherited socket named by its -D properties, then it waits until
// killed. Its other arguments are ignored.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string property(int argc, char** argv, std::string_view name) {
  const std::string prefix = "-Dvelmora.attestation." + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(prefix)) return std::string(argument.substr(prefix.size()));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fd = property(argc, argv, "fd");
  if (fd.empty()) return 2;
  const std::string body = "buildmain-terminal-hook.v8\t" + property(argc, argv, "nonce") + "\t" +
                           property(argc, argv, "session") + "\t" + property(argc, argv, "generation") + "\t" +
                           std::to_string(::getpid()) + "\t1\tHELLO";
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((body.size() >> shift) & 0xFF));
  frame += body;
  if (::send(std::atoi(fd.c_str()), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return 3;
  }
  for (;;) ::pause();
}
