/*
 * Builds plain error outcomes and writes any outcome's text straight to a file descriptor, without
 * stream buffering.
 */
#include "cli/cli_error.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora::cli {

CliError CliError::plain(Kind kind, std::string message) {
  std::string rendered = "error: " + message;
  // `rendered` is built first because `message` is moved from here.
  return CliError(kind, std::move(message), std::move(rendered));
}

bool CliError::print() const noexcept {
  const int fd = to_stdout() ? STDOUT_FILENO : STDERR_FILENO;
  const char* data = rendered_.data();
  std::size_t left = rendered_.size();
  // A write may accept part of the text, so the loop resumes after the bytes taken; an interrupted
  // call is repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace velmora::cli
