// Stands in for the native app as the engine's parent: runs its arguments (a program and its
// arguments) as its own child, with the same standard input, output and error, waits for it and
// exits with its status (128 + the signal when it was killed). Tests copy it into a fake app
// bundle as Contents/MacOS/VelmoraMac.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: VelmoraMac PROGRAM [ARGS...]\n");
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "exec %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
