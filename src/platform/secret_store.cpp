/*
 * Keeps secrets as small private files, reached by walking down from the home directory one folder
 * descriptor at a time, so that later steps work relative to a folder already opened and checked.
 * Public methods open the service folder first; those that only look up or change existing items
 * treat a missing folder as no item. New data is flushed before success is reported, and an update
 * becomes visible only through a rename. Errors travel up through TRY, while a missing or
 * duplicate item is an ordinary result.
 */
#include "platform/secret_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "text/base64url.hpp"

namespace velmora::platform {
namespace {

constexpr std::array<std::string_view, 3> kRootComponents = {"Library", "Keychains", "Velmora"};
constexpr std::string_view kTemporaryInfix = ".tmp-";

IoError problem(IoKind kind, std::string message) { return IoError::custom(kind, std::move(message)); }

// Growing to the capacity first brings bytes beyond the current size under the wipe, without
// reallocating. OPENSSL_cleanse is used because a plain memset before a clear could be optimised
// away.
void wipe(std::string& bytes) {
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// One folder of the store, opened without following a link and created 0700 when asked;
// nothing when it is missing and not to be created. The store's own folders must be the user's
// and private (a wider mode is narrowed).
Result<std::optional<UniqueFd>> open_folder(int parent, std::string_view name, bool create, bool private_folder) {
  const std::string c_name(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(parent, c_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int error = errno;
      if (error == ENOENT && create && attempt == 0) {
        // EEXIST means another process created the folder first; the second attempt opens
        // whichever one is there and checks it like any other.
        if (::mkdirat(parent, c_name.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
        continue;
      }
      if (error == ENOENT) return std::optional<UniqueFd>();
      // A symbolic link in the folder's place ends here too, because the open refuses to follow
      // it.
      if (error == ELOOP || error == ENOTDIR) {
        return problem(IoKind::not_a_directory, "keychain folder `" + c_name + "` is not a directory");
      }
      return IoError::from_errno(error);
    }
    if (private_folder) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return IoError::last();
      if (st.st_uid != ::geteuid()) {
        return problem(IoKind::permission_denied, "keychain folder `" + c_name + "` is not owned by the current user");
      }
      // The mask takes in the setuid, setgid and sticky bits, so a folder with mode 02700 is also
      // reset to 0700.
      if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return IoError::last();
    }
    return std::optional<UniqueFd>(std::move(fd));
  }
  return IoError::from_errno(ENOENT);
}

// Also used on folders, where fsync makes a created, renamed or removed name last through a crash.
Status flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return IoError::last();
  }
  return ok();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

// Draws letters and digits evenly: a byte's top six bits give 0 to 63, and values past the
// alphabet are dropped, since folding them back would favour some characters. A draw of 11 gives
// value 2, "C". Another batch is fetched if 32 draws leave fewer than 24 characters.
Result<std::string> random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 24) {
    std::array<unsigned char, 32> draws{};
    TRY(fill_random(draws));
    for (const unsigned char draw : draws) {
      const unsigned value = draw >> 2;  // six bits; 62 and 63 are drawn again
      if (value < kAlphabet.size() && out.size() < 24) out += kAlphabet[value];
    }
  }
  return out;
}

// An existing item's status, checked: a regular file of the user with one link.
Status check_item(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return problem(IoKind::invalid_data, "keychain item is not a regular file");
  if (st.st_uid != ::geteuid()) return problem(IoKind::permission_denied, "keychain item is not owned by the current user");
  // A second link would leave the same secret reachable under another name, perhaps outside the
  // private folder.
  if (st.st_nlink != 1) return problem(IoKind::invalid_data, "keychain item has an unsafe link count");
  return ok();
}

Status require_data_size(std::string_view data) {
  if (data.size() > SecretStore::kMaxItemBytes) return problem(IoKind::invalid_input, "keychain item is too large");
  return ok();
}

// Temporary siblings an interrupted update of this item left: they hold secret bytes. Only one
// writer per item runs at a time, so none of them is in use.
Status remove_stale_siblings(int folder, std::string_view name) {
  // Encoded names contain no dot, so the prefix for one account cannot match another's
  // temporaries: "YQ" gives ".YQ.tmp-".
  const std::string prefix = "." + std::string(name) + std::string(kTemporaryInfix);
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the caller's
  // stays open. Both share one read position, so the folder must not have been listed before.
  const int listing = ::dup(folder);
  if (listing < 0) return IoError::last();
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const IoError error = IoError::last();
    ::close(listing);
    return error;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // Names are collected first so that nothing is unlinked while the listing runs. A failed unlink
  // does not stop the update, whose own temporary gets a fresh random name.
  for (const std::string& sibling : stale) ::unlinkat(folder, sibling.c_str(), 0);
  return ok();
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path home) : home_(std::move(home)) {}

Result<SecretStore> SecretStore::for_current_user() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return problem(IoKind::not_found, "HOME is not an absolute path");
  return SecretStore(home);
}

// Only computes the path and touches no file. Service "a" and account "b" end in "YQ/Yg".
std::filesystem::path SecretStore::item_path(std::string_view service, std::string_view account) const {
  std::filesystem::path path = home_;
  for (const std::string_view component : kRootComponents) path /= std::string(component);
  return path / text::base64url_encode(service) / text::base64url_encode(account);
}

namespace {

// The service folder, created when asked.
Result<std::optional<UniqueFd>> open_service(const std::filesystem::path& home, std::string_view service, bool create) {
  if (!home.is_absolute()) return problem(IoKind::invalid_input, "keychain home is not an absolute path");
  // The home directory itself may be a symbolic link; the folders below it may not.
  UniqueFd current(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return IoError::last();
  for (const std::string_view component : kRootComponents) {
    // Only "Velmora" and the service folder must be owned by the user and private. "Library" and
    // "Keychains" keep whatever mode they have.
    auto next = TRY(open_folder(current.get(), component, create, component == "Velmora"));
    if (!next) return std::optional<UniqueFd>();
    current = std::move(*next);
  }
  return open_folder(current.get(), text::base64url_encode(service), create, true);
}

}  // namespace

Result<SecretStore::AddOutcome> SecretStore::add(std::string_view service, std::string_view account,
                                                 std::string_view data) const {
  TRY(require_data_size(data));
  const UniqueFd folder = std::move(*TRY(open_service(home_, service, true)));
  const std::string name = text::base64url_encode(account);
  // O_EXCL makes the existence check and the creation one step, so two adders cannot both succeed.
  // Even a dangling link counts as existing.
  UniqueFd item(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!item) {
    if (errno == EEXIST) return AddOutcome::duplicate;
    return IoError::last();
  }
  // The umask can take bits away from the mode given to openat; fchmod sets exactly 0600. Each
  // later step runs only if those before it succeeded, so the first error is the one returned.
  Status written = ::fchmod(item.get(), 0600) == 0 ? ok() : Status(IoError::last());
  if (written) written = write_all(item.get(), data);
  if (written) written = flush(item.get());
  if (written) written = flush(folder.get());
  if (!written) {
    // A half-written item would read as a complete one.
    ::unlinkat(folder.get(), name.c_str(), 0);
    return std::unexpected(std::move(written.error()));
  }
  return AddOutcome::added;
}

Result<bool> SecretStore::update(std::string_view service, std::string_view account, std::string_view data) const {
  TRY(require_data_size(data));
  auto opened = TRY(open_service(home_, service, false));
  if (!opened) return false;
  const UniqueFd folder = std::move(*opened);
  const std::string name = text::base64url_encode(account);
  struct stat st {};
  // The link itself is examined, not its target, so check_item refuses it as not a regular file.
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return IoError::last();
  }
  TRY(check_item(st));
  // Must run before the new temporary is created, because the prefix would match that one too.
  TRY(remove_stale_siblings(folder.get(), name));
  const std::string temporary = "." + name + std::string(kTemporaryInfix) + TRY(random_suffix());
  UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return IoError::last();
  Status written = ::fchmod(file.get(), 0600) == 0 ? ok() : Status(IoError::last());
  if (written) written = write_all(file.get(), data);
  // The data must reach the disk before the rename, or a crash could leave the item's name on an
  // incomplete file.
  if (written) written = flush(file.get());
  if (written && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) written = IoError::last();
  if (!written) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return std::unexpected(std::move(written.error()));
  }
  // The rename has already taken effect, so an error here means the new data is in place but may
  // not survive a crash.
  TRY(flush(folder.get()));
  return true;
}

Status SecretStore::write(std::string_view service, std::string_view account, std::string_view data) const {
  if (TRY(add(service, account, data)) == AddOutcome::added) return ok();
  // The item may have gone between the two steps: then it is added after all.
  if (TRY(update(service, account, data))) return ok();
  if (TRY(add(service, account, data)) == AddOutcome::added) return ok();
  // Reached when the item existed, was gone for the update, and existed again for the second add.
  return problem(IoKind::resource_busy, "keychain item changed while it was written");
}

Result<std::optional<std::string>> SecretStore::read(std::string_view service, std::string_view account) const {
  auto opened = TRY(open_service(home_, service, false));
  if (!opened) return std::optional<std::string>();
  const std::string name = text::base64url_encode(account);
  // Without O_NONBLOCK, opening a FIFO placed here would wait for a writer; this way the open
  // returns and check_item refuses it.
  UniqueFd item(::openat(opened->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!item) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return problem(IoKind::invalid_data, "keychain item is a symbolic link");
    return IoError::last();
  }
  struct stat st {};
  // Taken from the open descriptor, so the checks concern the very file that is read, even if the
  // name is replaced meanwhile.
  if (::fstat(item.get(), &st) != 0) return IoError::last();
  TRY(check_item(st));
  if ((st.st_mode & 07777) != 0600 && ::fchmod(item.get(), 0600) != 0) return IoError::last();
  if (static_cast<std::uint64_t>(st.st_size) > kMaxItemBytes) return problem(IoKind::invalid_data, "keychain item is too large");
  // Allocated once at full size, so no regrowth leaves copies of the secret in freed memory. The
  // extra byte reveals a file that grew past the limit after fstat.
  std::string bytes(kMaxItemBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(item.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      const IoError error = IoError::last();
      wipe(bytes);
      return error;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxItemBytes) {
    wipe(bytes);
    return problem(IoKind::invalid_data, "keychain item is too large");
  }
  // Handed out without a copy: the caller's storage takes over the one buffer (and wipes it).
  bytes.resize(filled);
  return std::optional<std::string>(std::move(bytes));
}

Result<bool> SecretStore::remove(std::string_view service, std::string_view account) const {
  auto opened = TRY(open_service(home_, service, false));
  if (!opened) return false;
  const std::string name = text::base64url_encode(account);
  // The item is not checked first: a link is removed itself, leaving its target, while a directory
  // makes the call fail.
  if (::unlinkat(opened->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return IoError::last();
  }
  TRY(flush(opened->get()));
  return true;
}

Result<std::vector<std::string>> SecretStore::accounts(std::string_view service) const {
  auto opened = TRY(open_service(home_, service, false));
  std::vector<std::string> out;
  if (!opened) return out;
  const int listing = ::dup(opened->get());
  if (listing < 0) return IoError::last();
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const IoError error = IoError::last();
    ::close(listing);
    return error;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    // Dot names are the folder itself, its parent and temporary siblings, never items.
    if (name.starts_with('.')) continue;
    // Encoding again must give the same name, so a stray file is not listed under an account whose
    // item lives elsewhere. "YR", if the decoder took it as "a", would come back as "YQ" and be
    // skipped.
    if (auto account = text::base64url_decode(name); account && text::base64url_encode(*account) == name) {
      out.push_back(std::move(*account));
    }
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return IoError::from_errno(error);
  return out;
}

}  // namespace velmora::platform
