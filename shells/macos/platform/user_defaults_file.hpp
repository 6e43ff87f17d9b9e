#pragma once
// The file under the user defaults store: one bounded read that never follows a link and never
// blocks, moving an unusable file aside, and a replacement that never writes over a link. Every
// call blocks the calling thread in file-system calls only (no lock, no wait on another process).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::mac::user_defaults_file {

// Larger files are not a store this app wrote.
inline constexpr std::size_t kMaximumStoreBytes = std::size_t{4} << 20;

struct StoreRead {
  enum class Kind {
    absent,      // nothing at the path
    link,        // a symbolic link, not followed
    unopenable,  // open failed otherwise (errorNumber)
    unusable,    // something that is not a store: not a regular file, too large, unreadable (problem)
    bytes,       // the file's bytes
  };
  Kind kind = Kind::absent;
  int errorNumber = 0;
  std::string problem;
  std::string bytes;
};

// Opens the path without following a final link and without blocking (a FIFO or a device is
// refused, never waited on), and reads at most kMaximumStoreBytes of a regular file.
StoreRead readStoreFile(const std::filesystem::path& file);

// Renames whatever stands at the path (never following it) to "<name>.unreadable-<UTC time>"
// beside it, with "-2", "-3", ... when that name is taken; the new path, or the errno.
std::expected<std::filesystem::path, int> moveStoreFileAside(const std::filesystem::path& file);

enum class ReplaceOutcome {
  replaced,
  refused,  // the path holds a link or another file that is not a regular file: left as it was
  failed,   // the folder or the temporary file could not be made, written or renamed
};

// Writes the bytes to a temporary sibling (0600, flushed), then puts it in place when the path is
// empty or holds a regular file (the folder is created 0700 when missing).
ReplaceOutcome replaceStoreFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace velmora::mac::user_defaults_file
