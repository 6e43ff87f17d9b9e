// Stands in for the native app as the engine's parent: runs its arguments (a program and its
// arguments) as its own child, with the same standard input, output and error, waits for it and
// exits with its status (128 + the signal when it was killed). Tests copy it into a fake app
// bundle as Contents/MacOS/VelmoraMac. With VELMORA_TEST_APP_BETWEEN_RUNS set it runs the program
// twice with that shell command between, all as this one process's children.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Runs argv as a child, waits; its status as a shell gives it (128 + the signal when killed).
int runChild(char** argv) {
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ::execv(argv[0], argv);
    std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: VelmoraMac PROGRAM [ARGS...]\n");
    return 2;
  }
  // A test's step between two runs of the program under this same app process (an update that
  // replaces the bundle, say): the program runs, then the shell command, then the program again.
  const char* between = std::getenv("VELMORA_TEST_APP_BETWEEN_RUNS");
  if (!between) return runChild(argv + 1);
  const int first = runChild(argv + 1);
  if (first != 0) return first;
  char shell[] = "/bin/sh";
  char flag[] = "-c";
  char* step[] = {shell, flag, const_cast<char*>(between), nullptr};
  if (const int status = runChild(step); status != 0) return status;
  return runChild(argv + 1);
}
