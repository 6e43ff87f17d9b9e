/*
 * Lets one copy of the production app at a time hold a per-home directory through an exclusive
 * flock. The holder writes its identity to owner.json and keeps the descriptor in a process-wide
 * lease; a listener can bind a socket in the same directory. A later copy finds the lock taken,
 * reads the record, compares it with the live process in /proc and, if they agree, sends a short
 * message to that socket. The lock alone decides who is first, and the record only tells whom to
 * wake. The directory is opened and checked before the lock is tried.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/logger.hpp"
#include "shell/build_mode.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

namespace {

using LockError = ApplicationSingleInstanceLockError;
using Acquisition = ApplicationSingleInstanceAcquisition;
// Applies to writing and reading alike, newline included, so the reader never allocates more than
// this for a file it finds.
constexpr std::size_t kMaximumRecordBytes = 8192;
constexpr const char* kOwnerFile = "owner.json";
constexpr const char* kActivationSocket = "activate.sock";

LockError unavailable(int errorNumber) { return {LockError::Kind::unavailable, errorNumber}; }
LockError unsafePath() { return {LockError::Kind::unsafePath, 0}; }

// Sole owner of one file descriptor, with -1 for none. Declaring the moves removes the copies, so
// two objects can't close the same number.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then go on holding its number.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership: the destructor then closes nothing, and the receiver must close the
  // number.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Follows links to the real file, which must exist. Both this app's path and a running process's
// path go through here, so the two can be compared as plain strings.
std::optional<std::string> resolvedPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// O_NOFOLLOW guards only the last name of a path, which is why openDirectorySecurely hands openat
// one component at a time.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens every component from "/" without following links, creating missing ones with 0700.
std::expected<Descriptor, LockError> openDirectorySecurely(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::unexpected(unsafePath());
  std::vector<std::string> components;
  std::size_t start = 1;
  // The bound includes size() so that a trailing separator is seen: "/a/b/" gives "a", "b" and an
  // empty tail that ends the loop, whereas "/a//b" meets an empty component in the middle and is
  // refused.
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos && component.empty()) break;  // a trailing separator
    if (component.empty() || component == "." || component == ".." || component.find('\0') != std::string::npos)
      return std::unexpected(unsafePath());
    components.push_back(component);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The root directory by itself has no component and is refused.
  if (components.empty()) return std::unexpected(unsafePath());
  Descriptor current(::open("/", kDirectoryFlags));
  if (current.get() < 0) return std::unexpected(unavailable(errno));
  for (const auto& component : components) {
    int fd = ::openat(current.get(), component.c_str(), kDirectoryFlags);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means another process created the component in between; the second openat then
      // decides whether it is acceptable.
      if (::mkdirat(current.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(unavailable(errno));
      fd = ::openat(current.get(), component.c_str(), kDirectoryFlags);
    }
    if (fd < 0) {
      // These errors mean that a link or a non-directory stands at the name, so they are reported
      // as a path problem and not as a system failure.
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(unsafePath());
      return std::unexpected(unavailable(errno));
    }
    // The assignment closes the parent only now, after the child has been opened relative to it.
    current = Descriptor(fd);
  }
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return std::unexpected(unavailable(errno));
  // Only the last directory must belong to this user; those above it, such as "/", may belong to
  // others.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(unsafePath());
  if (::fchmod(current.get(), 0700) != 0) return std::unexpected(unavailable(errno));
  // Read again because a file system can accept fchmod without keeping the mode. The 07777 mask
  // includes the setuid, setgid and sticky bits, so 02700 is refused too.
  if (::fstat(current.get(), &st) != 0) return std::unexpected(unavailable(errno));
  if ((st.st_mode & 07777) != 0700) return std::unexpected(unsafePath());
  return current;
}

// A regular file of this user with one link, its mode set to 0600; its size.
std::expected<off_t, LockError> checkOwnerFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(unavailable(errno));
  // The checks work on the open descriptor, so replacing the name afterwards doesn't affect them.
  // A second link would mean that writing here also changes a file known under another name.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return std::unexpected(unsafePath());
  if (::fchmod(fd, 0600) != 0) return std::unexpected(unavailable(errno));
  return st.st_size;
}

// Call with the directory lock held, since the file is rewritten in place and two writers would
// mix their bytes.
std::expected<void, LockError> writeOwnerRecord(int directory, const ApplicationSingleInstanceOwnerRecord& owner) {
  const std::string bytes = owner.encode() + "\n";
  if (bytes.size() <= 1 || bytes.size() > kMaximumRecordBytes)
    return std::unexpected(LockError{LockError::Kind::invalidOwnerRecord, 0});
  // Never blocks: a FIFO or a device at the name opens at once and then fails the file check.
  Descriptor file(
      ::openat(directory, kOwnerFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(unsafePath());
    return std::unexpected(unavailable(errno));
  }
  // The check comes before truncation, and the open omits O_TRUNC, so a file that fails the check
  // keeps its contents.
  if (auto checked = checkOwnerFile(file.get()); !checked) return std::unexpected(checked.error());
  if (::ftruncate(file.get(), 0) != 0) return std::unexpected(unavailable(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may be short, so the offset advances by what was written: after 100 of 180 bytes the
    // next call writes 80 at offset 100.
    const auto n = ::pwrite(file.get(), bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(unavailable(errno));
    // Writing nothing sets no errno and would repeat forever, so it is turned into an I/O error.
    if (n == 0) return std::unexpected(unavailable(EIO));
    written += static_cast<std::size_t>(n);
  }
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) return std::unexpected(unavailable(errno));
  }
  return {};
}

// Separates two outcomes: an empty optional means there is no usable record, while an error means
// the file could not be opened, checked or read.
std::expected<std::optional<ApplicationSingleInstanceOwnerRecord>, LockError> readOwnerRecord(
    int directory, const std::string& expectedScope) {
  Descriptor file(::openat(directory, kOwnerFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(unsafePath());
    return std::unexpected(unavailable(errno));
  }
  const auto size = checkOwnerFile(file.get());
  if (!size) return std::unexpected(size.error());
  // The lock holder truncates before it writes, so a reader can find an empty file; that counts as
  // no record.
  if (*size <= 0 || static_cast<std::size_t>(*size) > kMaximumRecordBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(unavailable(errno));
    // The file became shorter after its size was taken, as happens when the holder rewrites it.
    if (n == 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  auto record = ApplicationSingleInstanceOwnerRecord::decode(bytes);
  if (!record || !record->isStructurallyValid() || record->scopeIdentifier != expectedScope) return std::nullopt;
  return record;
}

// The path must leave room for a final zero byte, which the cleared structure provides. With
// Linux's 108-byte sun_path the longest accepted path is 107 bytes.
bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  return true;
}

// What stands in the way, for the one line a copy that cannot start leaves on standard error. The
// lock error says only which check failed; this looks again, without following links, to name it.
std::string describeUnsafePath(const std::string& directoryURL) {
  std::string path;
  std::size_t start = 1;
  while (start <= directoryURL.size()) {
    const auto end = directoryURL.find('/', start);
    // Grows the path one component at a time: for "/a/b" it looks at "/a" and then at "/a/b".
    path += "/" + directoryURL.substr(start, end == std::string::npos ? std::string::npos : end - start);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
    // Owner and mode matter only for the last directory, matching what openDirectorySecurely
    // demands.
    if (end == std::string::npos) {
      if (st.st_uid != ::geteuid()) return path + " belongs to another user";
      if ((st.st_mode & 07777) != 0700) return path + " does not keep mode 0700";
      break;
    }
    start = end + 1;
  }
  const std::string owner = directoryURL + "/" + kOwnerFile;
  struct stat st {};
  if (::lstat(owner.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return owner + " is a symbolic link";
    if (S_ISFIFO(st.st_mode)) return owner + " is a FIFO, not a regular file";
    if (S_ISDIR(st.st_mode)) return owner + " is a directory, not a regular file";
    if (!S_ISREG(st.st_mode)) return owner + " is not a regular file";
    if (st.st_uid != ::geteuid()) return owner + " belongs to another user";
    if (st.st_nlink != 1) return owner + " has more than one link";
  }
  // Reached when nothing is found on this second look, for example because the obstacle has gone
  // since.
  return directoryURL + " failed a safety check";
}

// Only the unavailable kind carries a system error number; the other two are built with 0, so
// their text doesn't mention one.
std::string describeLockError(const ApplicationSingleInstanceLockError& error, const std::string& directoryURL) {
  switch (error.kind) {
    case LockError::Kind::unsafePath:
      return describeUnsafePath(directoryURL);
    case LockError::Kind::invalidOwnerRecord:
      return "this copy's owner record for " + directoryURL + " is not valid";
    case LockError::Kind::unavailable:
      return directoryURL + " cannot be used: " + std::strerror(error.errorNumber) + " (os error " +
             std::to_string(error.errorNumber) + ")";
  }
  return directoryURL + " cannot be used";
}

// Keeps the lease, and so the lock, until the process ends. A function-local static is created at
// first use, independent of the start-up order of other globals.
std::shared_ptr<ApplicationSingleInstanceLease>& leaseHolder() {
  static std::shared_ptr<ApplicationSingleInstanceLease> lease;
  return lease;
}

}  // namespace

// Applied both before writing and after reading, so a change to these limits also decides which
// records left by other copies are still accepted.
bool ApplicationSingleInstanceOwnerRecord::isStructurallyValid() const {
  return schemaVersion == 1 && !scopeIdentifier.empty() && scopeIdentifier.size() <= 128 && processIdentifier > 0 &&
         bundleIdentifier == AppBuildMode::productionBundleIdentifier && executablePath.starts_with("/") &&
         executablePath.size() <= 1024 && executablePath.find('\0') == std::string::npos;
}

std::string ApplicationSingleInstanceOwnerRecord::encode() const {
  nlohmann::ordered_json object;
  object["schemaVersion"] = schemaVersion;
  object["scopeIdentifier"] = scopeIdentifier;
  object["processIdentifier"] = processIdentifier;
  object["bundleIdentifier"] = bundleIdentifier;
  object["executablePath"] = executablePath;
  // Writes a single compact line. Invalid UTF-8 is replaced, where the default handler would
  // throw; a path altered this way no longer equals the real one, so mayActivate refuses it.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ApplicationSingleInstanceOwnerRecord> ApplicationSingleInstanceOwnerRecord::decode(
    std::string_view text) {
  const auto document = decoding::parseDocument(text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto field = [&](const char* key) { return document->find(key); };
  const auto* version = field("schemaVersion");
  const auto* scope = field("scopeIdentifier");
  const auto* pid = field("processIdentifier");
  const auto* bundle = field("bundleIdentifier");
  const auto* path = field("executablePath");
  // All five fields are required and extra ones are ignored. Ranges are not judged here;
  // readOwnerRecord calls isStructurallyValid for that.
  if (!version || !scope || !pid || !bundle || !path) return std::nullopt;
  auto v = decoding::integer<std::int64_t>(*version);
  auto s = decoding::string(*scope);
  auto p = decoding::integer<std::int32_t>(*pid);
  auto b = decoding::string(*bundle);
  auto e = decoding::string(*path);
  if (!v || !s || !p || !b || !e) return std::nullopt;
  return ApplicationSingleInstanceOwnerRecord{*v, *s, *p, *b, *e};
}

// May be called repeatedly, as the descriptor becomes -1 after the first time. The explicit unlock
// matters because a flock belongs to the open file description: with a duplicate descriptor still
// open elsewhere, closing alone would leave the lock in place.
void ApplicationSingleInstanceLease::release() {
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

std::string ApplicationSingleInstanceDirectoryLock::defaultDirectoryURL(const std::string& homeDirectory,
                                                                        const std::string& scopeComponent) {
  return homeDirectory + "/Library/Application Support/Velmora/ApplicationInstances/" + scopeComponent;
}

// Ends in one of three ways: primary with a lease, secondary with the holder's record if readable,
// or an error with the kind left at its default.
Acquisition ApplicationSingleInstanceDirectoryLock::acquire(const std::string& directoryURL,
                                                            const ApplicationSingleInstanceOwnerRecord& owner) {
  Acquisition acquisition;
  // Checked first, so an invalid record creates no directory and takes no lock.
  if (!owner.isStructurallyValid()) {
    acquisition.error = LockError{LockError::Kind::invalidOwnerRecord, 0};
    return acquisition;
  }
  auto directory = openDirectorySecurely(directoryURL);
  if (!directory) {
    acquisition.error = directory.error();
    return acquisition;
  }
  int locked = 0;
  // LOCK_NB makes a second copy fail at once and not wait for the first to quit; only an
  // interrupting signal leads to another try.
  while ((locked = ::flock(directory->get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) {
    // A holder that can't record itself gives the lock back and reports the error, so it does not
    // count as primary.
    if (auto written = writeOwnerRecord(directory->get(), owner); !written) {
      ::flock(directory->get(), LOCK_UN);
      acquisition.error = written.error();
      return acquisition;
    }
    acquisition.kind = Acquisition::Kind::primary;
    // Ownership of the descriptor passes to the lease. If the local object kept it, it would be
    // closed on return and the lock would be lost.
    acquisition.lease = std::make_shared<ApplicationSingleInstanceLease>(directory->release());
    return acquisition;
  }
  if (errno == EWOULDBLOCK) {
    acquisition.kind = Acquisition::Kind::secondary;
    // A record that can't be read doesn't change the verdict: this copy is still secondary, with
    // no owner to wake.
    if (auto record = readOwnerRecord(directory->get(), owner.scopeIdentifier); record) acquisition.owner = *record;
    return acquisition;
  }
  acquisition.error = unavailable(errno);
  return acquisition;
}

std::optional<ApplicationSingleInstanceRunningApplicationEvidence>
ApplicationSingleInstanceRunningApplicationEvidence::of(std::int32_t processIdentifier) {
  if (processIdentifier <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(processIdentifier);
  struct stat st {};
  // No /proc entry means that the process is gone, so there is no evidence at all.
  if (::stat(proc.c_str(), &st) != 0) return std::nullopt;
  ApplicationSingleInstanceRunningApplicationEvidence evidence;
  evidence.processIdentifier = processIdentifier;
  // Stays empty if the link can't be read or its target no longer exists; mayActivate then finds
  // no matching path and refuses.
  evidence.executablePath = resolvedPath(proc + "/exe");
  // A zombie has ended though its entry remains.
  std::ifstream status(proc + "/stat");
  std::string line;
  std::getline(status, line);
  // The command name sits in parentheses and may itself contain spaces and ")", so the last one is
  // searched for. In "42 (a) b) S 1" it is at index 8, and the state letter S is two further on. A
  // missing or short line counts as terminated.
  const auto close = line.rfind(')');
  evidence.isTerminated =
      close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
  if (evidence.executablePath) {
    const auto bundle = AppBundle::forExecutable(*evidence.executablePath);
    evidence.bundleIdentifier = bundle.isAppBundle() ? bundle.infoString("CFBundleIdentifier") : std::nullopt;
  }
  return evidence;
}

// A process number may have been reused since the record was written, so the number alone proves
// little: bundle identifier and executable path must match as well. The caller's own number is
// excluded, so a copy never signals itself.
bool ApplicationSingleInstanceActivationPolicy::mayActivate(
    const ApplicationSingleInstanceOwnerRecord& owner,
    const ApplicationSingleInstanceRunningApplicationEvidence& candidate, std::int32_t currentProcessIdentifier) {
  return owner.isStructurallyValid() && owner.processIdentifier != currentProcessIdentifier &&
         owner.processIdentifier == candidate.processIdentifier &&
         candidate.bundleIdentifier == owner.bundleIdentifier && candidate.executablePath == owner.executablePath &&
         !candidate.isTerminated;
}

// Call only while holding the directory lock: any existing socket name is removed first, because
// bind fails on a name left by an earlier run, and without the lock that could cut off a live
// listener. The directory descriptor is only borrowed.
std::unique_ptr<ApplicationSingleInstanceActivationListener> ApplicationSingleInstanceActivationListener::listen(
    int directoryDescriptor) {
  // The socket lives in the locked directory; its path goes through /proc so no component is
  // looked up again by name.
  const std::string path = "/proc/self/fd/" + std::to_string(directoryDescriptor) + "/" + kActivationSocket;
  ::unlinkat(directoryDescriptor, kActivationSocket, 0);
  // Non-blocking, so acceptOne returns false at once when nobody is waiting.
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  if (fd.get() < 0 || !socketAddress(path, address)) return nullptr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
  if (::listen(fd.get(), 4) != 0) return nullptr;
  return std::unique_ptr<ApplicationSingleInstanceActivationListener>(
      new ApplicationSingleInstanceActivationListener(fd.release()));
}

// The socket name stays behind in the directory; the next listen removes it.
ApplicationSingleInstanceActivationListener::~ApplicationSingleInstanceActivationListener() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool ApplicationSingleInstanceActivationListener::acceptOne() {
  // On Linux an accepted socket doesn't inherit the listener's non-blocking mode, so the reads
  // below do wait, and need the timeout.
  Descriptor connection(::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.get() < 0) return false;
  // Only this user may knock.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid())
    return false;
  // 200,000 microseconds, so each recv waits at most 0.2 seconds for a peer that sends nothing.
  timeval timeout{0, 200000};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[16];
  std::size_t received = 0;
  // The text may arrive in pieces, so reading goes on until the peer closes, a wait fails or the
  // buffer is full. The message has to fit in these 16 bytes for the comparison to succeed.
  while (received < sizeof buffer) {
    const auto n = ::recv(connection.get(), buffer + received, sizeof buffer - received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer, received) == message;
}

// True means that the whole message was handed to the socket, not that the other copy has read or
// accepted it.
bool ApplicationSingleInstanceActivationListener::send(const std::string& directoryURL) {
  auto directory = openDirectorySecurely(directoryURL);
  if (!directory) return false;
  // Besides avoiding another lookup of the directory, this keeps the address short whatever the
  // home path: "/proc/self/fd/7/activate.sock" is 29 bytes.
  const std::string path = "/proc/self/fd/" + std::to_string(directory->get()) + "/" + kActivationSocket;
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  if (fd.get() < 0 || !socketAddress(path, address)) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send; otherwise SIGPIPE could
  // end this process.
  return ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

std::shared_ptr<ApplicationSingleInstanceLease> VelmoraSingleInstanceBootstrap::heldLease() { return leaseHolder(); }

// An empty result means start-up may go on, 0 that another copy holds the lock, and 1 that the
// lock or the executable path is unusable.
std::optional<int> VelmoraSingleInstanceBootstrap::ensurePrimaryInstance(AccountRuntimeMode runtimeMode,
                                                                         const AppBundle& bundle,
                                                                         std::int32_t processIdentifier,
                                                                         const std::string& homeDirectory) {
  // A second call must stop here: opening the directory again gives a separate flock owner, so the
  // process would conflict with its own lock and take itself for a secondary copy.
  if (leaseHolder()) return std::nullopt;
  const auto identifier = bundle.infoString("CFBundleIdentifier");
  // A bundle with another identifier, or a runtime mode other than stable production, goes on
  // without taking the lock.
  if (identifier != AppBuildMode::productionBundleIdentifier) return std::nullopt;
  if (runtimeMode != AccountRuntimeMode::stableProduction) return std::nullopt;
  const auto executable = bundle.executablePath().empty() ? std::nullopt : resolvedPath(bundle.executablePath());
  if (!identifier || !executable) {
    Logger("SingleInstance").error("Velmora cannot start: the app's executable path cannot be resolved");
    return 1;
  }
  const ApplicationSingleInstanceOwnerRecord candidate{1, ApplicationSingleInstanceDirectoryLock::productionScope,
                                                       processIdentifier, *identifier, *executable};
  const auto directory = ApplicationSingleInstanceDirectoryLock::defaultDirectoryURL(homeDirectory);
  auto acquisition = ApplicationSingleInstanceDirectoryLock::acquire(directory, candidate);
  switch (acquisition.kind) {
    case ApplicationSingleInstanceAcquisition::Kind::primary:
      leaseHolder() = acquisition.lease;
      return std::nullopt;
    case ApplicationSingleInstanceAcquisition::Kind::secondary:
      if (acquisition.owner) {
        const auto evidence =
            ApplicationSingleInstanceRunningApplicationEvidence::of(acquisition.owner->processIdentifier);
        // The outcome of the message is ignored: even if no one is listening, this copy returns 0
        // and leaves the lock holder alone.
        if (evidence &&
            ApplicationSingleInstanceActivationPolicy::mayActivate(*acquisition.owner, *evidence, processIdentifier))
          ApplicationSingleInstanceActivationListener::send(directory);
      }
      return 0;
    case ApplicationSingleInstanceAcquisition::Kind::unavailable:
      break;
  }
  const auto error = acquisition.error.value_or(LockError{});
  Logger("SingleInstance")
      .error("Velmora cannot start: the single-instance lock is unusable: " + describeLockError(error, directory));
  return 1;
}

}  // namespace velmora::mac
