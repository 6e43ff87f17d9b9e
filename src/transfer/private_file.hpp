#pragma once
// The private files of the state directory (internal to src/transfer): opened and read relative to
// the locked directory without following links, proved unchanged while read, and replaced through
// a flushed exclusive sibling whose rename is proved against the file it replaces. Each file names
// its own refusals.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::transfer::private_file {

struct Texts {
  std::string_view name;                // "device.toml"
  std::string_view not_regular;         // "... path is not a regular file"
  std::string_view not_owned;           // "... is not owned by the current user"
  std::string_view unsafe_links;        // "... has an unsafe link count"
  std::string_view changed_opening;     // "... changed while opening"
  std::string_view not_private;         // "... permissions are not private"
  std::string_view too_large;           // a size over the bound
  std::string_view changed_loading;     // "... changed while loading"
  std::string_view changed_saving;      // "... changed while saving"
  std::string_view reserve_failed;      // "failed to reserve a private ... file"
  std::size_t max_bytes = 0;
  bool reopen_compares_version = false;  // the second open compares size and times too, not only the inode
};

Result<struct stat> status_of(int fd);
Status flush(int fd);
Status write_all(int fd, std::string_view data);
bool same_file(const struct stat& a, const struct stat& b);
bool same_version(const struct stat& a, const struct stat& b);

// Regular, the effective user's, one link.
Status validate_metadata(const struct stat& status, const Texts& texts);
// The file below `directory`, narrowed to 0600; none when the name does not exist.
Result<std::optional<platform::UniqueFd>> open(int directory, const Texts& texts);
// The whole file opened as `file`, within the bound, proved unchanged while read and still the
// file the name leads to.
Result<std::string> read_stable(int directory, int file, const Texts& texts);
// Writes `bytes` to an exclusive temporary sibling (flushed), proves the current file is still
// `before` (or still absent) and renames it into place, then proves the name leads to it and
// flushes the directory. The sibling is removed on every failure before the rename.
Status replace(int directory, std::string_view bytes, const std::optional<struct stat>& before, const Texts& texts);

}  // namespace velmora::transfer::private_file
