/*
 * Builds I/O errors from errno values or from a caller's own kind and text, and gives the kinds
 * printable names. last() reads errno and hands it to from_errno, which stores the number, its
 * kind and the system's description together. text() later appends the number only if one was
 * stored.
 */
#include "error/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmora {

// The names are the enumerators in camel case, except that cross_device becomes CrossesDevices.
// The views refer to string literals.
std::string_view io_kind_name(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::not_found:
      return "NotFound";
    case IoKind::permission_denied:
      return "PermissionDenied";
    case IoKind::already_exists:
      return "AlreadyExists";
    case IoKind::would_block:
      return "WouldBlock";
    case IoKind::invalid_input:
      return "InvalidInput";
    case IoKind::invalid_data:
      return "InvalidData";
    case IoKind::timed_out:
      return "TimedOut";
    case IoKind::interrupted:
      return "Interrupted";
    case IoKind::unexpected_eof:
      return "UnexpectedEof";
    case IoKind::broken_pipe:
      return "BrokenPipe";
    case IoKind::not_a_directory:
      return "NotADirectory";
    case IoKind::is_a_directory:
      return "IsADirectory";
    case IoKind::directory_not_empty:
      return "DirectoryNotEmpty";
    case IoKind::read_only_filesystem:
      return "ReadOnlyFilesystem";
    case IoKind::cross_device:
      return "CrossesDevices";
    case IoKind::too_many_links:
      return "TooManyLinks";
    case IoKind::resource_busy:
      return "ResourceBusy";
    case IoKind::out_of_memory:
      return "OutOfMemory";
    case IoKind::unsupported:
      return "Unsupported";
    case IoKind::other:
      return "Other";
  }
  return "Other";
}

// Several errno values may share a kind, and unlisted ones become other; from_errno keeps the
// exact number beside the kind. No errno here leads to invalid_data or unexpected_eof.
IoKind io_kind_from_errno(int e) noexcept {
  switch (e) {
    case ENOENT:
      return IoKind::not_found;
    case EACCES:
    case EPERM:
      return IoKind::permission_denied;
    case EEXIST:
      return IoKind::already_exists;
    // On Linux EWOULDBLOCK has the same value, so a separate label for it would be a duplicate
    // case.
    case EAGAIN:
      return IoKind::would_block;
    case EINVAL:
      return IoKind::invalid_input;
    case ETIMEDOUT:
      return IoKind::timed_out;
    case EINTR:
      return IoKind::interrupted;
    case EPIPE:
      return IoKind::broken_pipe;
    case ENOTDIR:
      return IoKind::not_a_directory;
    case EISDIR:
      return IoKind::is_a_directory;
    case ENOTEMPTY:
      return IoKind::directory_not_empty;
    case EROFS:
      return IoKind::read_only_filesystem;
    case EXDEV:
      return IoKind::cross_device;
    case EMLINK:
      return IoKind::too_many_links;
    case EBUSY:
      return IoKind::resource_busy;
    case ENOMEM:
      return IoKind::out_of_memory;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::unsupported;
    default:
      return IoKind::other;
  }
}

IoError IoError::from_errno(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  // The description is copied into the message string here, before buffer goes out of scope.
  return IoError{error_number, io_kind_from_errno(error_number), description};
}

// Later library calls may overwrite errno, so this has to run straight after the call that failed.
IoError IoError::last() { return from_errno(errno); }

IoError IoError::custom(IoKind kind, std::string message) { return IoError{std::nullopt, kind, std::move(message)}; }

std::string IoError::text() const {
  if (os_errno) return fmt::format("{} (os error {})", message, *os_errno);
  return message;
}

}  // namespace velmora
