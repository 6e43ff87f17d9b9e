/*
 * Forks twice: a middle process opens a new session, forks the program and exits at once, so the
 * caller waits only for that short-lived process. A close-on-exec pipe leads back to the caller
 * and carries one errno if setsid, the second fork or the exec fails. End of file without data is
 * taken as success.
 */
#include "runner/detached_process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::mac {

namespace {
#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void runGrandchild(const char* path, char* const* argv, int report) {
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // If the app had closed a standard stream, null may itself be 0, 1 or 2, and closing it would
    // undo the redirection.
    if (null > STDERR_FILENO) ::close(null);
  }
  // Nothing else of the app's leaks into the program (the report pipe is close-on-exec already).
  (void)::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
  ::execve(path, argv, environ);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}
}  // namespace

std::expected<void, std::string> launchDetachedProcess(const std::string& executable,
                                                       const std::vector<std::string>& arguments) {
  // Built before the fork because allocating in the child of a multithreaded process can deadlock.
  // The argv pointers refer into these strings, so the vector must stay unchanged from here on.
  std::vector<std::string> strings;
  strings.reserve(arguments.size() + 1);
  strings.push_back(executable);
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(error));
  }
  if (middle == 0) {
    ::close(report[0]);
    if (::setsid() < 0) {
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    // The program is not the session leader, so it cannot acquire a controlling terminal by
    // opening one.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) runGrandchild(executable.c_str(), argv.data(), report[1]);
    if (grandchild < 0) {
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word once the program's exec succeeded.
  int error = 0;
  // The read blocks until an errno arrives or the last write end closes, which for the program's
  // copy happens at its exec or exit.
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(executable + ": " + std::strerror(error));
  return {};
}

}  // namespace velmora::mac
