// A stand-in for the `docker` program, installed on PATH under that name by the database transfer
// tests, for what only a real child shows: the argument vector as received, standard input, the
// output bounds and exit statuses.
//
// Environment:
//   FAKE_DOCKER_LOG=path  append the arguments (after argv[0]), each followed by a NUL, and one
//                         more NUL ending the call
//   FAKE_DOCKER_MODE=...  "progress": with -i, read standard input, then print restore percent lines
//                         and the input's first line; "flood": print 5 MiB of lines; "exit72",
//                         "exit73": exit with that status (sqlcmd missing, no password); anything
//                         "export": answer a backup export of a 1024-byte database (sizes, free
//                         space, the full identity, BACKUP) and hang in `/bin/cat` until killed
//                         (or the parent dies); anything else: with -i echo standard input,
//                         without print "ok"
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("FAKE_DOCKER_LOG")) {
    if (FILE* out = std::fopen(log, "a")) {
      for (int i = 1; i < argc; ++i) {
        std::fputs(argv[i], out);
        std::fputc('\0', out);
      }
      std::fputc('\0', out);
      std::fclose(out);
    }
  }
  const std::string mode = std::getenv("FAKE_DOCKER_MODE") ? std::getenv("FAKE_DOCKER_MODE") : "";
  const bool interactive = argc > 2 && std::string(argv[2]) == "-i";
  std::string input;
  if (interactive) input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (mode == "exit72") return 72;
  if (mode == "exit73") return 73;
  if (mode == "flood") {
    const std::string line(1023, 'x');
    for (int i = 0; i < 5 * 1024; ++i) std::cout << line << '\n';
    return 0;
  }
  if (mode == "export") {
    const std::string all = [&] {
      std::string text;
      for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + " ";
      return text;
    }();
    if (argc > 3 && std::string(argv[3]) == "/bin/cat") {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) return 1;  // the parent died before the signal was armed
      std::cout << std::string(512, 'b') << std::flush;
      for (;;) ::pause();
    }
    if (argc > 2 && std::string(argv[1]) == "inspect") {
      std::cout << std::string(argv[argc - 1]) << std::string(64 - std::string(argv[argc - 1]).size(), 'a') << "\n";
    } else if (all.find("/bin/df") != std::string::npos) {
      std::cout << "Filesystem 1024-blocks Used Available Capacity Mounted on\noverlay 1 1 104857600 1% /\n";
    } else if (all.find("wc -c") != std::string::npos) {
      std::cout << "1024\n";
    } else if (all.find("sys.master_files") != std::string::npos) {
      std::cout << "1024\n";
    }
    return 0;
  }
  if (mode == "progress") {
    std::cout << "10 percent processed.\n55 percent processed.\n100 percent processed.\n";
    std::cout << input.substr(0, input.find('\n')) << "\n";
    return 0;
  }
  if (interactive) {
    std::cout << input;
    return 0;
  }
  std::cout << "ok\n";
  return 0;
}
