// The bound ChromeDriver launch from a sealed in-memory snapshot.

#include "webdriver/bound_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "digest/sha256_hasher.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "platform/write_all.hpp"
#include "text/text.hpp"
#include "webdriver/cache.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace velmora::webdriver {

namespace {

namespace fs = std::filesystem;

constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

VelmoraError launch_error(std::string text) { return VelmoraError::message(std::move(text)); }

Result<struct stat> stat_descriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

SealedExecutableIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size)};
}

// All bytes of an open file from offset 0, hashed; fails unless size, identity and digest hold.
Result<std::string> read_exact_pinned_binary(int fd, std::string_view pin, const fs::path& path) {
  const auto before = TRY(stat_descriptor(fd));
  if (before.st_size < 1 || static_cast<std::uint64_t>(before.st_size) > kMaxChromeDriverBinaryBytes) {
    return launch_error(fmt::format("ChromeDriver binary `{}` has an unsafe size", paths::display(path)));
  }
  std::string bytes(static_cast<std::size_t>(before.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::last();
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  char extra = 0;
  const ssize_t more = ::pread(fd, &extra, 1, static_cast<off_t>(have));
  const auto after = TRY(stat_descriptor(fd));
  digest::Sha256Hasher hasher;
  hasher.update(bytes);
  if (have != bytes.size() || more != 0 || identity_of(after) != identity_of(before) ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
      !text::ascii_iequals(digest::to_hex(hasher.finish()), pin)) {
    return launch_error(fmt::format(
        "ChromeDriver binary `{}` changed or failed SHA-256 verification while it was bound", paths::display(path)));
  }
  return bytes;
}

Result<platform::UniqueFd> create_sealable_memfd() {
  int fd = static_cast<int>(::memfd_create("velmora-chromedriver", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  // Kernels before 6.3 know no MFD_EXEC; their memory files are executable anyway.
  if (fd < 0 && errno == EINVAL)
    fd = static_cast<int>(::memfd_create("velmora-chromedriver", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) return IoError::last();
  return platform::UniqueFd(fd);
}

// A /proc file of the process as text.
Result<std::string> proc_text(pid_t pid, std::string_view name) {
  return platform::read_file_bytes(fmt::format("/proc/{}/{}", pid, name), 1 << 20);
}

// The value after "{key}:" in /proc/<pid>/status, trimmed.
std::optional<std::string> status_field(std::string_view status, std::string_view key) {
  const std::string marker = std::string(key) + ":";
  for (std::size_t start = 0; start < status.size();) {
    auto end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const auto line = status.substr(start, end - start);
    if (line.starts_with(marker)) return std::string(text::trim(line.substr(marker.size())));
    start = end + 1;
  }
  return std::nullopt;
}

// Whether /proc/<pid>/maps holds an executable mapping of the inode.
bool maps_executable_inode(std::string_view maps, std::uint64_t ino) {
  for (std::size_t start = 0; start < maps.size();) {
    auto end = maps.find('\n', start);
    if (end == std::string_view::npos) end = maps.size();
    const auto words = text::split_white_space(maps.substr(start, end - start));
    // range perms offset dev inode [path]
    if (words.size() >= 5 && words[1].size() >= 3 && words[1][2] == 'x' && words[4] == std::to_string(ino)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

struct ExecArguments {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  void finish() {
    pointers.clear();
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

}  // namespace

Status verify_pristine_stopped_process(pid_t pid, const SealedExecutableIdentity& identity) {
  const auto unproven = [] {
    return launch_error("ChromeDriver left its pristine suspended state before attestation");
  };
  struct stat exe {};
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &exe) != 0) return unproven();
  if (static_cast<std::uint64_t>(exe.st_dev) != identity.dev ||
      static_cast<std::uint64_t>(exe.st_ino) != identity.ino || exe.st_size != identity.size) {
    return launch_error("ChromeDriver suspended process is not mapped from the verified snapshot");
  }
  auto maps = proc_text(pid, "maps");
  if (!maps || !maps_executable_inode(*maps, identity.ino)) {
    return launch_error("ChromeDriver suspended process is not mapped from the verified snapshot");
  }
  auto status = proc_text(pid, "status");
  if (!status) return launch_error("ChromeDriver suspended execution state could not be verified");
  const auto state = status_field(*status, "State");
  const auto threads = status_field(*status, "Threads");
  const auto ppid = status_field(*status, "PPid");
  const auto uid = status_field(*status, "Uid");
  const auto tgid = status_field(*status, "Tgid");
  if (!state || !threads || !ppid || !uid || !tgid) {
    return launch_error("ChromeDriver suspended execution state could not be verified");
  }
  const auto uids = text::split_white_space(*uid);
  const std::string euid = std::to_string(::geteuid());
  if (!state->starts_with("t") || *threads != "1" || *ppid != std::to_string(::getpid()) ||
      *tgid != std::to_string(pid) || uids.size() < 2 || uids[0] != euid || uids[1] != euid) {
    return unproven();
  }
  return ok();
}

BoundChromeDriverProcess::BoundChromeDriverProcess(BoundChromeDriverProcess&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      scratch_(std::move(other.scratch_)),
      guard_pid_(other.guard_pid_),
      guard_fd_(std::move(other.guard_fd_)) {
  other.pid_ = -1;
  other.reaped_ = true;
  other.scratch_.reset();
  other.guard_pid_ = -1;
}

BoundChromeDriverProcess& BoundChromeDriverProcess::operator=(BoundChromeDriverProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    scratch_ = std::move(other.scratch_);
    guard_pid_ = other.guard_pid_;
    guard_fd_ = std::move(other.guard_fd_);
    other.pid_ = -1;
    other.reaped_ = true;
    other.scratch_.reset();
    other.guard_pid_ = -1;
  }
  return *this;
}

BoundChromeDriverProcess::~BoundChromeDriverProcess() {
  kill_and_reap();
  remove_scratch();
  release_guard();
}

Status BoundChromeDriverProcess::start_guard() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return IoError::last();
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  const pid_t group = pid_;
  const int watched = read_end.get();
  const pid_t guard = ::fork();
  if (guard < 0) return IoError::last();
  if (guard == 0) {
    // The guard: async-signal-safe calls only; it keeps nothing of the engine but the pipe.
    if (::dup2(watched, 0) < 0) ::_exit(1);
    ::syscall(SYS_close_range, 1U, ~0U, 0U);
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(0, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) ::kill(-group, SIGKILL);
    ::_exit(0);
  }
  guard_pid_ = guard;
  guard_fd_ = std::move(write_end);
  return ok();
}

void BoundChromeDriverProcess::release_guard() noexcept {
  if (guard_pid_ <= 0) return;
  // The group is ended (its leader reaped) or about to be by us: the guard leaves it alone.
  const char done = 1;
  (void)::write(guard_fd_.get(), &done, 1);
  guard_fd_.reset();
  int status = 0;
  while (::waitpid(guard_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  guard_pid_ = -1;
}

void BoundChromeDriverProcess::remove_scratch() noexcept {
  if (!scratch_ || !reaped_) return;
  std::error_code ec;
  std::filesystem::remove_all(*scratch_, ec);
  scratch_.reset();
}

Status BoundChromeDriverProcess::wait_until_initial_stop() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return IoError::last();
    if (got == pid_) {
      // The stop a traced exec delivers: the new image has not run an instruction yet.
      if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) return ok();
      if (WIFSTOPPED(status)) return launch_error("ChromeDriver left its pristine suspended state before attestation");
      reaped_ = true;
      release_guard();
      return launch_error("ChromeDriver exited before suspended launch attestation");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return launch_error("ChromeDriver did not enter the required suspended launch state");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::optional<int>> BoundChromeDriverProcess::try_wait() {
  if (reaped_ || pid_ <= 0) return std::optional<int>(0);
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (errno == ECHILD) {
        reaped_ = true;
        return std::optional<int>(0);
      }
      return IoError::last();
    }
    if (got == 0) return std::optional<int>{};
    reaped_ = true;
    // Whatever the driver started goes with it; the guard has nothing left to do.
    ::kill(-pid_, SIGKILL);
    release_guard();
    return std::optional<int>(status);
  }
}

Status BoundChromeDriverProcess::start_kill() noexcept {
  if (reaped_ || pid_ <= 0) return ok();
  // The group first: the browser processes the driver started are in it too.
  ::kill(-pid_, SIGKILL);
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return IoError::last();
  return ok();
}

void BoundChromeDriverProcess::kill_and_reap() noexcept {
  if (reaped_ || pid_ <= 0) {
    release_guard();
    remove_scratch();
    return;
  }
  // The group holds the browser processes the driver started; the driver leads it, so its id is
  // not reused before the driver has been reaped.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // Before the reap, while the driver's pid still names its group.
  release_guard();
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == pid_ || (got < 0 && errno == ECHILD)) reaped_ = true;
    break;
  }
  // The browser's processes were the driver's children: their new parent reaps them. Wait (at
  // most 2 s) until the group is empty, so nothing of it outlives the caller's run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  remove_scratch();
}

Result<BoundChromeDriverExecutable> BoundChromeDriverExecutable::bind(const ChromeDriverInstall& install,
                                                                      const ChromeDriverPins& pins) {
  const auto release = pinned_release_for_version(pins, install.platform, install.version);
  if (!release) return unavailable_error(install.platform, install.version);
  TRY(validate_pinned_release(pins, *release));
  if (install.url != release->url) return launch_error("ChromeDriver install URL does not match the build-owned pin");
  if (install.binary != install.install_dir / std::string(binary_file_name(install.platform))) {
    return launch_error("ChromeDriver install path does not match the pinned platform layout");
  }
  TRY(ensure_private_directory(install.install_dir));
  if (release->launch_policy == ChromeDriverLaunchPolicy::NotMacOS) {
    return launch_error("ChromeDriver macOS launch pin is unavailable for this release");
  }
  if (release->launch_policy != ChromeDriverLaunchPolicy::SealedMemorySnapshot) {
    return launch_error("ChromeDriver macOS launch snapshots cannot be started on this system");
  }
  const std::string& pin = *release->snapshot_sha256;
  auto cached = TRY(open_verified_chromedriver_binary(install.binary, release->binary_sha256));
  const auto verified = TRY(read_exact_pinned_binary(cached.get(), release->binary_sha256, install.binary));

  auto memfd = TRY(create_sealable_memfd());
  TRY(platform::write_all(memfd.get(), verified));
  if (::fchmod(memfd.get(), 0500) != 0) return IoError::last();
  if (::fcntl(memfd.get(), F_ADD_SEALS, kSeals) != 0) return IoError::last();
  const int seals = ::fcntl(memfd.get(), F_GET_SEALS);
  const auto st = TRY(stat_descriptor(memfd.get()));
  if (seals < 0 || (seals & kSeals) != kSeals || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0500 ||
      st.st_size != static_cast<off_t>(verified.size())) {
    return launch_error("ChromeDriver launch snapshot permissions, owner, or size are unsafe");
  }
  const auto sealed = TRY(read_exact_pinned_binary(memfd.get(), pin, install.binary));
  if (sealed != verified) return launch_error("ChromeDriver launch snapshot does not contain the exact verified bytes");
  BoundChromeDriverExecutable bound(std::move(memfd), identity_of(st), pin, seals);
  TRY(bound.revalidate());
  return bound;
}

Result<BoundChromeDriverExecutable> bind_chromedriver_install_for_launch(const ChromeDriverInstall& install,
                                                                         const ChromeDriverPins& pins) {
  return BoundChromeDriverExecutable::bind(install, pins);
}

Status BoundChromeDriverExecutable::revalidate() const {
  const auto st = TRY(stat_descriptor(file_.get()));
  if (identity_of(st) != identity_ || ::fcntl(file_.get(), F_GET_SEALS) != seals_) {
    return launch_error("ChromeDriver launch snapshot changed before spawn");
  }
  return ok();
}

Result<BoundChromeDriverProcess> BoundChromeDriverExecutable::spawn(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) const {
  ExecArguments argv;
  argv.strings.emplace_back("chromedriver");
  for (const auto& argument : arguments) {
    if (argument.find('\0') != std::string::npos) {
      return launch_error("ChromeDriver argument contains an unsupported NUL byte");
    }
    argv.strings.push_back(argument);
  }
  ExecArguments envp;
  for (const auto& [key, value] : environment) {
    if (key.find('=') != std::string::npos) return launch_error("ChromeDriver environment contains an invalid key");
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return launch_error("ChromeDriver environment contains an unsupported NUL byte");
    }
    envp.strings.push_back(key + "=" + value);
  }
  argv.finish();
  envp.finish();

  TRY(revalidate());
  // Above the standard streams, so the child's first dup2 calls cannot clobber them.
  platform::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return IoError::last();
  platform::UniqueFd null_high(::fcntl(devnull.get(), F_DUPFD_CLOEXEC, 10));
  platform::UniqueFd exe_high(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 10));
  if (!null_high || !exe_high) return IoError::last();
  const int null_fd = null_high.get();
  const int exe_fd = exe_high.get();
  char empty_path[] = "";

  const pid_t pid = ::fork();
  if (pid < 0) return IoError::last();
  if (pid == 0) {
    // The child: async-signal-safe calls only.
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
    if (::dup3(exe_fd, 3, O_CLOEXEC) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    // Its own process group: the browsers it starts can be ended with it.
    ::setpgid(0, 0);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(127);
    ::syscall(SYS_execveat, 3, empty_path, argv.pointers.data(), envp.pointers.data(), AT_EMPTY_PATH);
    ::_exit(127);
  }
  BoundChromeDriverProcess process(pid);
  if (pid <= 1) return launch_error("ChromeDriver suspended spawn returned an invalid PID");
  TRY(process.start_guard());
  TRY(process.wait_until_initial_stop());
  TRY(verify_pristine_stopped_process(pid, identity_));
  TRY(revalidate());
  // The sealed content is still the pinned one.
  TRY(read_exact_pinned_binary(file_.get(), snapshot_sha256_, "chromedriver"));
  TRY(verify_pristine_stopped_process(pid, identity_));
  if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) return IoError::last();
  return process;
}

}  // namespace velmora::webdriver
