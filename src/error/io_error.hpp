#pragma once
// An operating-system I/O failure: an optional errno, its category and a message.
// Errors built from errno render like "No such file or directory (os error 2)";
// errors that carry their own kind and text (no errno) render as that text alone.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class IoKind {
  not_found,
  permission_denied,
  already_exists,
  would_block,
  invalid_input,
  invalid_data,
  timed_out,
  interrupted,
  unexpected_eof,
  broken_pipe,
  not_a_directory,
  is_a_directory,
  directory_not_empty,
  read_only_filesystem,
  cross_device,
  too_many_links,
  resource_busy,
  out_of_memory,
  unsupported,
  other,
};

std::string_view io_kind_name(IoKind kind) noexcept;
IoKind io_kind_from_errno(int error_number) noexcept;

struct IoError {
  std::optional<int> os_errno;
  IoKind kind = IoKind::other;
  std::string message;

  // From an errno value; the message is the system's description.
  static IoError from_errno(int error_number);
  // From the current errno.
  static IoError last();
  // An error with its own kind and text and no errno.
  static IoError custom(IoKind kind, std::string message);

  std::string text() const;
  bool is(int error_number) const noexcept { return os_errno && *os_errno == error_number; }
};

}  // namespace velmora
