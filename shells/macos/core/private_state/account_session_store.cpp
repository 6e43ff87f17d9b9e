/*
 * Reads, writes, replaces and deletes one signed-in session, kept as JSON in a keychain item or a
 * file, or as a plain value in memory. The public operations take the account authority lock first
 * and, in keychain mode, the Authentication directory's lock second, then call the private helpers
 * that switch on the mode. Those helpers do not take the authority lock themselves, so they rely
 * on being called from inside it. File access goes through directory and file descriptors that are
 * checked after opening, and the directory stays locked for as long as its descriptor is kept.
 */
#include "private_state/account_session_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "private_state/device_proof_json.hpp"
#include "support/application_support.hpp"

namespace velmora::mac {

using platform::UniqueFd;
using Error = AccountSessionStoreError;

// Compares presence first, then content: a refresh token "r" without an expiry is refused by the
// second test, and a pair that is present but has an empty half is refused by the last.
bool StoredAccountSession::isStorable() const {
  if (accessToken.empty() || expiresAt.empty()) return false;
  if (refreshToken.has_value() != refreshExpiresAt.has_value()) return false;
  return !refreshToken || (!refreshToken->empty() && !refreshExpiresAt->empty());
}

std::string StoredAccountSession::description() const {
  return "StoredAccountSession(accessToken: [redacted], expiresAt: " + expiresAt +
         ", refreshToken: " + (refreshToken ? "[redacted]" : "nil") +
         ", refreshExpiresAt: " + refreshExpiresAt.value_or("nil") +
         ", deviceEnrollment: " + (deviceEnrollment ? "[redacted]" : "nil") + ", serverOrigin: " + serverOrigin + ")";
}

std::string StoredAccountSession::encodedJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accessToken"] = accessToken;
  out["expiresAt"] = expiresAt;
  // Absent optionals leave their key out rather than writing null, while serverOrigin is written
  // even when empty.
  if (refreshToken) out["refreshToken"] = *refreshToken;
  if (refreshExpiresAt) out["refreshExpiresAt"] = *refreshExpiresAt;
  if (deviceEnrollment) out["deviceEnrollment"] = device_proof_json::encode(*deviceEnrollment);
  out["serverOrigin"] = serverOrigin;
  // Compact output. With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the
  // default handler would throw from here instead, and no caller in the store catches that.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Decoded<StoredAccountSession> StoredAccountSession::decode(const json::Value& value) {
  const auto keyed = TRY(decoding::Keyed::open(value, "StoredAccountSession"));
  StoredAccountSession session;
  session.accessToken = TRY(keyed.required("accessToken", decoding::string));
  session.expiresAt = TRY(keyed.required("expiresAt", decoding::string));
  session.refreshToken = TRY(keyed.optional("refreshToken", decoding::string));
  session.refreshExpiresAt = TRY(keyed.optional("refreshExpiresAt", decoding::string));
  // Half a refresh pair makes the whole document fail to decode, so a session read from storage
  // has both refresh values or neither, the same rule isStorable applies before a write.
  if (session.refreshToken.has_value() != session.refreshExpiresAt.has_value()) {
    return std::unexpected(DecodingError{"refreshToken: Refresh token and absolute expiry must be present together."});
  }
  session.deviceEnrollment = TRY(keyed.optional("deviceEnrollment", AccountDeviceEnrollmentGrant::decode));
  // A document without the key decodes with an empty origin, which isBound then matches to no
  // origin.
  session.serverOrigin = TRY(keyed.orDefault("serverOrigin", decoding::string, std::string()));
  return session;
}

std::string AccountSessionStoreError::description() const {
  switch (kind_) {
    case Kind::unexpectedStatus:
      return "Keychain account session operation failed with status " + std::to_string(status_) + ".";
    case Kind::fileOperationFailed:
      return "Saved account session operation failed. " + message_;
    case Kind::invalidSessionData:
      return "Saved account session data could not be decoded.";
    case Kind::unsafeFilePath:
      // Leaves the switch for the shared return below, which is the text for this kind alone.
      break;
  }
  return "Saved account session path is not a safe regular file.";
}

std::string description(const AccountSessionStoreFailure& failure) {
  struct Describe {
    std::string operator()(const AccountSessionStoreError& e) const { return e.description(); }
    std::string operator()(const PrivateLocalStateError& e) const { return e.description(); }
    std::string operator()(AccountAuthorityLockError e) const { return velmora::mac::description(e); }
  };
  return std::visit(Describe{}, failure);
}

namespace {

// Largest session file accepted, in bytes, inclusive: 65,536 bytes are read and 65,537 are refused
// as invalid data.
constexpr std::size_t kSessionFileBound = 65'536;

// The default argument reads errno where fileFailed is called, so call it directly after the
// failing system call, before anything else can change errno. Pass the number explicitly when it
// comes from a return value.
std::unexpected<Error> fileFailed(std::string_view operation, int errorNumber = errno) {
  return std::unexpected(Error::fileOperationFailed(systemFailureMessage(operation, errorNumber)));
}

std::unexpected<Error> unsafeFile() { return std::unexpected(Error::unsafeFilePath()); }

// A component must name exactly one entry in its parent: "." and ".." would move the walk
// elsewhere, a slash would hide a second step, and a NUL would cut the name short once it is
// passed as a C string.
bool isSafeComponent(std::string_view component) {
  return !component.empty() && component != "." && component != ".." && component.find('/') == std::string_view::npos &&
         component.find('\0') == std::string_view::npos;
}

struct FileLocation {
  std::vector<std::string> directory;  // components below "/"
  std::string name;
};

// The session file's directory components and its name: an absolute path of at least a directory
// and a file, every component usable.
std::expected<FileLocation, Error> fileLocation(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return unsafeFile();
  std::vector<std::string> components;
  std::string_view rest = path.substr(1);
  // Splits at slashes: "/a/b/s.json" gives the components a, b and s.json, so the directory is {a,
  // b} and the name s.json. A doubled slash yields an empty component and is refused, but a single
  // trailing slash ends the loop quietly, so "/a/b/" is read like "/a/b".
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!isSafeComponent(component)) return unsafeFile();
    components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A file directly below the root, such as "/s.json", has one component and is refused.
  if (components.size() < 2) return unsafeFile();
  FileLocation location;
  location.name = components.back();
  components.pop_back();
  location.directory = std::move(components);
  return location;
}

// Repeats fsync when a signal interrupts it; every other error is reported under the given
// operation name.
std::expected<void, Error> syncRetrying(int descriptor, std::string_view operation) {
  while (::fsync(descriptor) != 0) {
    if (errno != EINTR) return fileFailed(operation);
  }
  return {};
}

// The session directory, walked from "/" without following links; none when missing and not to
// be created.
std::expected<std::optional<UniqueFd>, Error> openSessionDirectory(const std::vector<std::string>& components,
                                                                   bool createIfMissing) {
  using private_state_detail::DirectoryWalkStep;
  auto walked = private_state_detail::walkDirectories(components, createIfMissing);
  if (!walked) {
    // An unsafe walk becomes unsafeFilePath whatever step it stopped at; other failures name the
    // step and carry the walk's own error number, since errno may have changed by now.
    const auto& failure = walked.error();
    if (failure.unsafe) return unsafeFile();
    return fileFailed(failure.step == DirectoryWalkStep::openRoot      ? "open filesystem root"
                      : failure.step == DirectoryWalkStep::create      ? "create session directory component"
                      : failure.step == DirectoryWalkStep::syncParent  ? "sync session directory parent"
                      : failure.step == DirectoryWalkStep::openCreated ? "open created session directory component"
                                                                       : "open session directory component",
                      failure.error);
  }
  if (!*walked) return std::optional<UniqueFd>();
  UniqueFd parent = std::move(**walked);
  struct stat st {};
  // Inspects the open descriptor, not the path, so the directory checked is the one used
  // afterwards even if the path is changed meanwhile. Ownership is tested before the mode is
  // changed.
  if (::fstat(parent.get(), &st) != 0) return fileFailed("inspect session directory");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return unsafeFile();
  // Narrows an existing directory to owner-only access too, and does so for reads and removals as
  // well as for creation.
  if (::fchmod(parent.get(), 0700) != 0) return fileFailed("secure session directory");
  return std::optional<UniqueFd>(std::move(parent));
}

std::expected<void, Error> lockSessionDirectory(int descriptor) {
  // lockWithin hands back an error number, 0 for success, so it is passed on explicitly and errno
  // is not consulted.
  const int error = private_state_detail::lockWithin(descriptor, PrivateLocalStateDirectory::lockWaitLimit);
  if (error != 0) return fileFailed("lock session directory", error);
  return {};
}

// A regular file of the user (any link count), or none.
std::expected<std::optional<struct stat>, Error> regularLeafMetadataIfPresent(int directory, const std::string& name) {
  struct stat st {};
  // Without following links, a symbolic link is described as itself and then fails the
  // regular-file test, so it is never mistaken for the file it points to. Only ENOENT means there
  // is no file.
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    if (errno == ENOTDIR || errno == ELOOP) return unsafeFile();
    return fileFailed("inspect session file");
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return unsafeFile();
  return std::optional<struct stat>(st);
}

std::expected<std::optional<UniqueFd>, Error> openRegularLeafForReading(int directory, const std::string& name) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported below as an unsafe path. O_NONBLOCK
  // keeps the open from hanging if the name turns out to be a FIFO, which the regular-file test
  // then refuses.
  UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    if (errno == ENOTDIR || errno == ELOOP) return unsafeFile();
    return fileFailed("open session file");
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fileFailed("inspect open session file");
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return unsafeFile();
  // Reading also resets the file's permissions to owner read and write, so a file whose mode
  // cannot be changed is not read at all.
  if (::fchmod(file.get(), 0600) != 0) return fileFailed("secure session file");
  return std::optional<UniqueFd>(std::move(file));
}

std::expected<std::string, Error> readBoundedData(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return fileFailed("inspect session file size");
  // Turns away an oversized file before any of it is read. The loop below counts again because the
  // file can grow after this check: with 65,536 bytes collected, one more byte gives
  // invalidSessionData.
  if (static_cast<std::uint64_t>(st.st_size) > kSessionFileBound) return std::unexpected(Error::invalidSessionData());
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(file, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fileFailed("read session file");
    }
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(got) > kSessionFileBound) {
      return std::unexpected(Error::invalidSessionData());
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

// Every decoding failure is reduced to invalidSessionData, so the reason is lost here and none of
// the stored content reaches an error message. The optional is always filled on success; absence
// is decided by the callers.
std::expected<std::optional<StoredAccountSession>, Error> decodeSession(std::string_view bytes) {
  auto session = decodeDocument(bytes, StoredAccountSession::decode);
  if (!session) return std::unexpected(Error::invalidSessionData());
  return std::optional<StoredAccountSession>(std::move(*session));
}

// A locked session directory, for the file and keychain storages.
struct LockedDirectory {
  // Holding this descriptor is holding the lock: nothing here unlocks explicitly, so the value
  // must outlive the work it protects.
  UniqueFd descriptor;
};

// Opens and checks the directory, then waits for its lock. An empty optional means the directory
// does not exist and createIfMissing was false, in which case nothing is locked; callers treat
// that as having no session.
std::expected<std::optional<LockedDirectory>, Error> lockedDirectory(const std::vector<std::string>& components,
                                                                     bool createIfMissing) {
  auto opened = openSessionDirectory(components, createIfMissing);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<LockedDirectory>();
  UniqueFd descriptor = std::move(**opened);
  if (auto locked = lockSessionDirectory(descriptor.get()); !locked) return std::unexpected(locked.error());
  return std::optional<LockedDirectory>(LockedDirectory{std::move(descriptor)});
}

// The caller must hold the directory's lock. A missing file gives an empty optional, whereas a
// file that exists but cannot be decoded is an error.
std::expected<std::optional<StoredAccountSession>, Error> readSessionFile(int directory, const std::string& name) {
  auto opened = openRegularLeafForReading(directory, name);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<StoredAccountSession>();
  auto bytes = readBoundedData((*opened)->get());
  if (!bytes) return std::unexpected(bytes.error());
  return decodeSession(*bytes);
}

std::expected<void, Error> deleteSessionFile(int directory, const std::string& name) {
  // The type and owner are checked before unlinking, so a link, a directory or another user's file
  // under this name is refused and left in place.
  auto metadata = regularLeafMetadataIfPresent(directory, name);
  if (!metadata) return std::unexpected(metadata.error());
  if (!*metadata) return {};
  if (::unlinkat(directory, name.c_str(), 0) != 0) {
    // The file can vanish between the check and the unlink; that is the wanted outcome, so it
    // counts as deleted.
    if (errno == ENOENT) return {};
    return fileFailed("delete session file");
  }
  // Syncing the directory makes the removal itself durable. If this fails the caller gets an error
  // although the name is already gone, and a repeated call then succeeds at the missing-file test.
  return syncRetrying(directory, "sync session directory");
}

// fileLocation drops the last component as a file name, so a placeholder is appended for it to
// drop: "/a/b" becomes "/a/b/x" and yields {a, b}. A path it refuses gives an empty list.
std::vector<std::string> componentsOf(const std::string& directoryPath) {
  auto location = fileLocation(directoryPath + "/x");
  return location ? location->directory : std::vector<std::string>{};
}

}  // namespace

// A plain path, not a URL. Keychain mode takes its lock directory from this path, so changing it
// also changes which directory is locked.
std::string AccountSessionStore::defaultLocalAdHocFileURL() {
  return userApplicationSupportDirectory() + "/Velmora/Authentication/debug-account-session.json";
}

AccountSessionStore::AccountSessionStore(std::string service, std::string account, Mode mode,
                                         std::shared_ptr<KeychainItemOperating> keychain)
    : service_(std::move(service)), account_(std::move(account)), mode_(std::move(mode)), keychain_(std::move(keychain)) {
  // Each mode fills only what it uses: keychain_ may stay null outside keychain mode, and memory_
  // is null outside in-memory mode. The memory is held by shared pointer, so copies of a store
  // share one session and one mutex.
  if (mode_.kind == Mode::Kind::keychain && !keychain_) keychain_ = std::make_shared<SystemKeychainItemOperations>();
  if (mode_.kind == Mode::Kind::inMemory) memory_ = std::make_shared<MemoryHolder>();
}

namespace {

KeychainItemAttributes sessionAttributes(std::string data) { return {std::move(data), true}; }

}  // namespace

// Reads under whatever locks the caller holds; file mode adds the directory lock for this one
// read. An empty result is success and means signed out, while an unreadable or undecodable
// session is an error.
AccountSessionStore::Result AccountSessionStore::storedSession() {
  switch (mode_.kind) {
    case Mode::Kind::inMemory: {
      std::lock_guard lock(memory_->mutex);
      return memory_->session;
    }
    case Mode::Kind::keychain: {
      const KeychainItemRead read = keychain_->readData({service_, account_});
      if (read.status == KeychainStatus::itemNotFound) return std::optional<StoredAccountSession>();
      if (read.status != KeychainStatus::success) return std::unexpected(Error::unexpectedStatus(read.status));
      if (!read.data) return std::unexpected(Error::invalidSessionData());
      // Must come before decoding: the marker has no accessToken, so decodeSession would report a
      // signed-out account as invalid data.
      if (*read.data == signedOutKeychainMarker) return std::optional<StoredAccountSession>();
      auto decoded = decodeSession(*read.data);
      if (!decoded) return std::unexpected(decoded.error());
      return *decoded;
    }
    case Mode::Kind::fileSystem:
      break;
  }
  auto location = fileLocation(mode_.fileURL);
  if (!location) return std::unexpected(location.error());
  // A read never creates the directory; if it is missing there is no session. The local variable
  // keeps the lock until the file has been read.
  auto directory = lockedDirectory(location->directory, false);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return std::optional<StoredAccountSession>();
  auto read = readSessionFile((*directory)->descriptor.get(), location->name);
  if (!read) return std::unexpected(read.error());
  return *read;
}

AccountSessionStoreResult<void> AccountSessionStore::storeSession(const StoredAccountSession& session) {
  switch (mode_.kind) {
    case Mode::Kind::inMemory: {
      std::lock_guard lock(memory_->mutex);
      memory_->session = session;
      return {};
    }
    case Mode::Kind::keychain: {
      const KeychainItemQuery query{service_, account_};
      // Updates first and adds only when there is no item, so an existing one, including a
      // signed-out marker, is overwritten in place. Any other update status is returned without
      // trying to add.
      const std::int32_t updated = keychain_->updateItem(query, sessionAttributes(session.encodedJSON()));
      if (updated == KeychainStatus::success) return {};
      if (updated != KeychainStatus::itemNotFound) return std::unexpected(Error::unexpectedStatus(updated));
      const std::int32_t added = keychain_->addItem(query, sessionAttributes(session.encodedJSON()));
      if (added != KeychainStatus::success) return std::unexpected(Error::unexpectedStatus(added));
      return {};
    }
    case Mode::Kind::fileSystem:
      break;
  }
  // The file is only ever read and cleared: no session is written to a file.
  return std::unexpected(Error::unsafeFilePath());
}

AccountSessionStoreResult<void> AccountSessionStore::removeSession(bool explicitUserAction) {
  switch (mode_.kind) {
    case Mode::Kind::inMemory: {
      std::lock_guard lock(memory_->mutex);
      memory_->session.reset();
      return {};
    }
    case Mode::Kind::keychain: {
      const KeychainItemQuery query{service_, account_};
      const std::int32_t deleted =
          explicitUserAction ? keychain_->deleteItemForExplicitUserAction(query) : keychain_->deleteItem(query);
      // Removing what is already absent succeeds, so the call can be repeated.
      if (deleted == KeychainStatus::success || deleted == KeychainStatus::itemNotFound) return {};
      // Only a removal the user asked for falls back to the marker, which later reads treat as
      // signed out. An ordinary removal returns invalidOwnerEdit as an error and leaves the item
      // as it was.
      if (explicitUserAction && deleted == KeychainStatus::invalidOwnerEdit) {
        const std::int32_t marked =
            keychain_->updateItemForExplicitUserAction(query, {signedOutKeychainMarker, false});
        if (marked == KeychainStatus::success || marked == KeychainStatus::itemNotFound) return {};
        return std::unexpected(Error::unexpectedStatus(marked));
      }
      return std::unexpected(Error::unexpectedStatus(deleted));
    }
    case Mode::Kind::fileSystem:
      break;
  }
  auto location = fileLocation(mode_.fileURL);
  if (!location) return std::unexpected(location.error());
  auto directory = lockedDirectory(location->directory, false);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return {};
  if (auto deleted = deleteSessionFile((*directory)->descriptor.get(), location->name); !deleted)
    return std::unexpected(deleted.error());
  return {};
}

AccountSessionStoreResult<bool> AccountSessionStore::removeSessionIfCurrent(const StoredAccountSession& expected,
                                                                            bool explicitUserAction) {
  // File mode does not use storedSession and removeSession here, because each takes and releases
  // the directory lock by itself and the file could change in between.
  if (mode_.kind == Mode::Kind::fileSystem) {
    // One directory lock for the read and the removal.
    auto location = fileLocation(mode_.fileURL);
    if (!location) return std::unexpected(location.error());
    auto directory = lockedDirectory(location->directory, false);
    if (!directory) return std::unexpected(directory.error());
    if (!*directory) return false;
    const int descriptor = (*directory)->descriptor.get();
    auto current = readSessionFile(descriptor, location->name);
    if (!current) return std::unexpected(current.error());
    // Equality covers every field, so a session with the same access token but a different expiry,
    // enrollment or origin is left alone and the answer is false.
    if (!*current || **current != expected) return false;
    if (auto deleted = deleteSessionFile(descriptor, location->name); !deleted) return std::unexpected(deleted.error());
    return true;
  }
  // For keychain and memory the comparison and the removal are separate steps; the locks taken by
  // the public operations keep other store calls from coming between them.
  auto current = storedSession();
  if (!current) return std::unexpected(current.error());
  if (!*current || **current != expected) return false;
  if (mode_.kind == Mode::Kind::keychain && explicitUserAction) {
    const KeychainItemQuery query{service_, account_};
    const std::int32_t deleted = keychain_->deleteItemForExplicitUserAction(query);
    // An item that vanished after the comparison still counts as removed.
    if (deleted == KeychainStatus::success || deleted == KeychainStatus::itemNotFound) return true;
    if (deleted != KeychainStatus::invalidOwnerEdit) return std::unexpected(Error::unexpectedStatus(deleted));
    // Another program owns the item: mark it signed out, but only while it still holds this session.
    auto again = storedSession();
    // The marker replaces whatever the item holds, so the comparison is repeated just before
    // writing it. A failed second read also answers false, and the item stays untouched.
    if (!again || !*again || **again != expected) return false;
    const std::int32_t marked = keychain_->updateItemForExplicitUserAction(query, {signedOutKeychainMarker, false});
    if (marked == KeychainStatus::success || marked == KeychainStatus::itemNotFound) return true;
    return std::unexpected(Error::unexpectedStatus(marked));
  }
  if (auto removed = removeSession(explicitUserAction); !removed) return std::unexpected(removed.error());
  return true;
}

namespace {

// Keychain storage holds the Authentication directory's lock for each operation, inside the
// authority lock.
template <class Body>
auto withTransactionLock(const AccountSessionStore::Mode& mode, Body&& body) -> std::invoke_result_t<Body> {
  // File mode locks its directory within its own operations and memory mode has a mutex, so both
  // go straight to the body.
  if (mode.kind != AccountSessionStore::Mode::Kind::keychain) return body();
  const std::string file = AccountSessionStore::defaultLocalAdHocFileURL();
  // Cuts the file name off to get the directory, and creates the directory if needed, because
  // keychain mode needs something to lock even where no session file ever existed. The local
  // variable holds the lock until the body has returned.
  auto directory = lockedDirectory(componentsOf(file.substr(0, file.rfind('/'))), true);
  if (!directory) return std::unexpected(AccountSessionStoreFailure(directory.error()));
  return body();
}

}  // namespace

AccountSessionStoreResult<std::optional<StoredAccountSession>> AccountSessionStore::readSession() {
  // Takes the authority lock outside and the directory lock inside, as the other public operations
  // do. Keep that order: two threads or processes taking them in opposite orders could block each
  // other until a wait runs out.
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountSessionStoreResult<std::optional<StoredAccountSession>> {
    return withTransactionLock(mode_, [&]() -> AccountSessionStoreResult<std::optional<StoredAccountSession>> {
      auto stored = storedSession();
      if (!stored) return std::unexpected(stored.error());
      return *stored;
    });
  });
}

AccountSessionStoreResult<void> AccountSessionStore::writeSession(const StoredAccountSession& session) {
  if (!session.isStorable()) return std::unexpected(Error::invalidSessionData());
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountSessionStoreResult<void> {
    return withTransactionLock(mode_, [&]() { return storeSession(session); });
  });
}

AccountSessionStoreResult<void> AccountSessionStore::deleteSession() {
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountSessionStoreResult<void> {
    // Passing false keeps this from writing the signed-out marker; an item that may not be deleted
    // gives unexpectedStatus instead.
    return withTransactionLock(mode_, [&]() { return removeSession(false); });
  });
}

AccountSessionStoreResult<bool> AccountSessionStore::replaceSession(const std::optional<StoredAccountSession>& ifCurrent,
                                                                    const StoredAccountSession& with) {
  // Checked before the comparison, so an unstorable session is an error even when ifCurrent would
  // not have matched.
  if (!with.isStorable()) return std::unexpected(Error::invalidSessionData());
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountSessionStoreResult<bool> {
    return withTransactionLock(mode_, [&]() -> AccountSessionStoreResult<bool> {
      auto current = storedSession();
      if (!current) return std::unexpected(current.error());
      // An absent ifCurrent means "store only if signed out", and a keychain item holding the
      // marker satisfies it because it reads as absent. False means nothing was written.
      if (*current != ifCurrent) return false;
      if (auto stored = storeSession(with); !stored) return std::unexpected(stored.error());
      return true;
    });
  });
}

AccountSessionStoreResult<bool> AccountSessionStore::deleteSession(const StoredAccountSession& ifCurrent) {
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountSessionStoreResult<bool> {
    // The comparison and the removal run inside one hold of the locks, so a session written by
    // another store call in the meantime is not deleted by mistake.
    return withTransactionLock(mode_, [&]() { return removeSessionIfCurrent(ifCurrent, false); });
  });
}

AccountSessionStoreResult<void> AccountSessionStore::deleteSessionForExplicitUserAction() {
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountSessionStoreResult<void> {
    // Passing true selects the keychain's explicit-user-action calls and permits the marker; in
    // file and memory modes it changes nothing.
    return withTransactionLock(mode_, [&]() { return removeSession(true); });
  });
}

AccountSessionStoreResult<bool> AccountSessionStore::deleteSessionForExplicitUserAction(
    const StoredAccountSession& ifCurrent) {
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountSessionStoreResult<bool> {
    // True also covers an item overwritten with the marker rather than deleted; false means the
    // stored session was absent or no longer the expected one.
    return withTransactionLock(mode_, [&]() { return removeSessionIfCurrent(ifCurrent, true); });
  });
}

}  // namespace velmora::mac
