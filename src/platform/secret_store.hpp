#pragma once
// The keychain stand-in: generic-password items kept as owner-only files, one file per item,
//   $HOME/Library/Keychains/Velmora/<service>/<account>
// with the service and the account written as unpadded base64url, so neither can name another
// path. The service folders and "Velmora" are 0700 and the user's; an item is a regular file of
// the user with one link and mode 0600 (a wider mode is narrowed when read). Adding creates the
// file exclusively; updating writes a temporary sibling (".<account>.tmp-<24 random characters>"),
// flushes it and renames it over the item; deleting unlinks it. No step follows a symbolic link
// inside "Library/Keychains/Velmora". An item holds at most 65,536 bytes.
//
// What this is and is not: tamper evidence against other users (their processes can neither read
// nor replace the files), not a boundary against the user's own processes, which can read every
// item, as they can read the user's other files. Nothing here is synchronised to other machines.
//
// Every call blocks in file-system calls only, waits on nothing, and is safe on any thread; two
// writers of one item at once are the callers' to prevent (the later rename wins). The bytes an
// item holds are secret: read hands them out once, its own buffers wiped, and the caller keeps
// them in wiped storage.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::platform {

class SecretStore {
 public:
  static constexpr std::size_t kMaxItemBytes = 65'536;

  // The items of the user whose home directory is `home` (an absolute path).
  explicit SecretStore(std::filesystem::path home);
  // HOME's store; fails when HOME is unset, empty or relative ("HOME is not an absolute path").
  static Result<SecretStore> for_current_user();

  enum class AddOutcome { added, duplicate };
  // Creates the item; an existing one (of any kind) is left alone and reported as a duplicate.
  Result<AddOutcome> add(std::string_view service, std::string_view account, std::string_view data) const;
  // Replaces the data of an existing item; false when there is none.
  Result<bool> update(std::string_view service, std::string_view account, std::string_view data) const;
  // Adds the item, or replaces its data when it exists.
  Status write(std::string_view service, std::string_view account, std::string_view data) const;
  // The item's data, or nothing when there is no item. A link, another file type, another owner,
  // a second link or more than 65,536 bytes fail (Io, naming what is wrong).
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) const;
  // True when the item was deleted, false when there was none.
  Result<bool> remove(std::string_view service, std::string_view account) const;
  // The accounts that have an item under `service`, in no particular order.
  Result<std::vector<std::string>> accounts(std::string_view service) const;

  // Where an item lives (its file need not exist).
  std::filesystem::path item_path(std::string_view service, std::string_view account) const;

 private:
  std::filesystem::path home_;
};

}  // namespace velmora::platform
