// WebDriver driver processes and their endpoint proofs.

#include "selenium/driver_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/loopback_listener.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/temp_root.hpp"
#include "process/child_environment.hpp"

namespace velmora::selenium {

namespace {

namespace fs = std::filesystem;

VelmoraError unproven_endpoint() { return VelmoraError::message(std::string(kEndpointUnproven)); }

constexpr std::string_view kScratchPrefix = "velmora-wd-";
// Chromium puts its single-instance socket in "{TMPDIR}/.org.chromium.Chromium.XXXXXX/SingletonSocket",
// and a Unix socket's path has at most 107 bytes: the scratch folder's own path must stay within
// this length, or the browser exits at once.
constexpr std::size_t kScratchPathLimit = 60;

// Removes the scratch folders of drivers whose engine process is gone (a run that was killed).
void sweep_stale_scratch(const fs::path& root) {
  std::error_code ec;
  // When the root cannot be read, the iterator built with an error code equals the end iterator,
  // so the sweep does nothing and the launch goes on.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kScratchPrefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const auto rest = name.substr(kScratchPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos) continue;
    // For "velmora-wd-4711-a1B2c3" the rest is "4711-a1B2c3" and the owner 4711. Text that is not
    // a number gives 0 and is skipped below.
    const auto owner = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    struct stat st {};
    // This process's own folders are passed over because its other drivers may still be using
    // them. lstat does not follow a link, so the owner compared is that of the entry itself.
    if (owner <= 0 || owner == ::getpid() || ::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
      continue;
    }
    // Signal 0 delivers nothing and just tests whether the pid exists. ESRCH alone proves the
    // owner gone; EPERM means a live process of another user, so that folder stays. A pid that has
    // been reused also keeps its folder until a later sweep.
    if (::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

// A private folder (0700) for the temporary files of one driver and the browser it starts (the
// profile ChromeDriver makes for a session among them): under the user's temporary folder, or,
// when that folder's path is too long for the browser's socket, a folder of a random name that
// mkdtemp makes owner-only in /tmp (nobody else can have made or guess it).
Result<fs::path> make_scratch_directory() {
  fs::path root = platform::temporary_directory();
  const std::string leaf = std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  // The browser adds 46 bytes ("/.org.chromium.Chromium.XXXXXX" is 30, "/SingletonSocket" 16), so
  // 60 gives 106, just under the limit of 107. With a five-digit pid the leaf is 23 bytes plus a
  // slash, so a root of up to 36 bytes is kept.
  if ((root / leaf).native().size() > kScratchPathLimit) root = "/tmp";
  sweep_stale_scratch(root);
  std::string name = (root / leaf).string();
  // mkdtemp overwrites the X's in place, so after this call the string holds the real path.
  if (::mkdtemp(name.data()) == nullptr) return IoError::last();
  struct stat st {};
  // The mask 0077 covers the group and other bits: mode 0700 passes, 0750 is refused.
  if (::lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    std::error_code ec;
    fs::remove(name, ec);
    return IoError::custom(IoKind::permission_denied, "the driver's scratch folder is not private");
  }
  return fs::path(name);
}

// The driver's environment: the engine's own less the reserved credential variables, with its
// temporary files in its scratch folder.
std::map<std::string, std::string> driver_environment(const fs::path& scratch) {
  auto environment = process::safe_child_environment();
  for (const auto& key : process::reserved_child_environment_keys()) environment.erase(key);
  environment["TMPDIR"] = scratch.string();
  return environment;
}

}  // namespace

// Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads back
// which one. Binding is enough to hold the port while the descriptor is open. SOCK_CLOEXEC keeps a
// started program from inheriting the socket and holding the port itself.
Result<ReservedPort> reserve_loopback_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return IoError::last();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return IoError::last();
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return IoError::last();
  return ReservedPort{std::move(fd), ntohs(address.sin_port)};
}

std::optional<std::int32_t> driver_pid(const DriverProcess& process) {
  if (const auto* bound = std::get_if<webdriver::BoundChromeDriverProcess>(&process)) {
    if (bound->reaped() || bound->pid() <= 1) return std::nullopt;
    return bound->pid();
  }
  const auto& child = std::get<ChildDriver>(process);
  if (child.reaped || child.child.pid <= 0) return std::nullopt;
  return child.child.pid;
}

Status start_kill(DriverProcess& process) {
  if (auto* bound = std::get_if<webdriver::BoundChromeDriverProcess>(&process)) return bound->start_kill();
  auto& child = std::get<ChildDriver>(process);
  // Once reaped, the pid may belong to an unrelated process, so no signal is sent. A driver that
  // has exited but is not yet reaped still holds its pid, and kill succeeds on it.
  if (child.reaped) return IoError::from_errno(ESRCH);
  if (::kill(child.child.pid, SIGKILL) != 0) return IoError::last();
  return ok();
}

Result<DriverProcess> spawn_driver(const webdriver::ChromeDriverInstall& install, ReservedPort port,
                                   const webdriver::ChromeDriverPins& pins) {
  // Binding comes before the scratch folder is made, so a refused install leaves nothing to clean
  // up.
  auto bound = webdriver::bind_chromedriver_install_for_launch(install, pins);
  if (!bound) return bound.error();
  const std::vector<std::string> arguments = {"--port=" + std::to_string(port.port)};
  const auto scratch = TRY(make_scratch_directory());
  const auto environment = driver_environment(scratch);
  // The driver could not bind the port while this socket holds it. Another process may take it in
  // the short gap before the driver does, which is why wait_for_driver_endpoint must succeed
  // before anything is sent there.
  port.listener.reset();
  auto process = bound->spawn(arguments, environment);
  // No process object exists to take over the scratch folder, so it is removed here; a removal
  // error is dropped in favour of the spawn's.
  if (!process) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return process.error();
  }
  process->adopt_scratch_directory(scratch);
  return DriverProcess(std::move(*process));
}

Result<DriverProcess> spawn_safari_driver(ReservedPort port) {
  platform::SpawnRequest request;
  request.program = "/usr/bin/safaridriver";
  request.argv = {request.program, "--port", std::to_string(port.port)};
  request.env = platform::current_environment();
  request.in = platform::Stdio::inherit();
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  // The port is freed as late as possible, as in spawn_driver.
  port.listener.reset();
  auto child = TRY(platform::spawn(request));
  return DriverProcess(ChildDriver{std::move(child), false});
}

Status DriverEndpointIdentity::verify() const {
  // The instance id is read on both sides of the listener query because a pid can be reused. Equal
  // readings that also match the stored id show that the pid named the same process while the
  // port's owner was looked up.
  const auto first = platform::current_process_instance_id(pid);
  const auto owner = platform::exact_loopback_listener_owner_state(port);
  const auto second = platform::current_process_instance_id(pid);
  if (owner.kind != platform::LoopbackListenerOwnerKind::owned || pid <= 0 ||
      owner.owner_pid != static_cast<std::uint32_t>(pid) || !first || *first != process_instance_id || !second ||
      *second != *first) {
    return unproven_endpoint();
  }
  return ok();
}

Result<DriverEndpointIdentity> wait_for_driver_endpoint(DriverProcess& process, std::uint16_t port) {
  const auto pid = driver_pid(process);
  if (!pid) return unproven_endpoint();
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    bool exited = false;
    if (auto* bound = std::get_if<webdriver::BoundChromeDriverProcess>(&process)) {
      auto polled = TRY(bound->try_wait());
      exited = polled.has_value();
    } else {
      auto& child = std::get<ChildDriver>(process);
      siginfo_t info{};
      // With WNOHANG, waitid returns 0 even when the child is still running and leaves si_pid at
      // 0, so the zeroed info tells the two cases apart.
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.child.pidfd.get()), &info,
                   WEXITED | WNOHANG) != 0) {
        return IoError::last();
      }
      // This waitid also reaps the child, so the flag must be set at once: shutdown and start_kill
      // rely on it to avoid signalling a freed pid.
      if (info.si_pid != 0) child.reaped = exited = true;
    }
    if (exited) return unproven_endpoint();
    if (auto id = platform::current_process_instance_id(*pid)) {
      DriverEndpointIdentity candidate{std::move(*id), *pid, port};
      // A failed proof here usually means the driver is not listening yet, so it leads to another
      // poll and not to an error.
      if (candidate.verify()) return candidate;
    }
    // The deadline is checked after the attempt, so a driver that becomes ready during the last
    // sleep is still accepted.
    if (std::chrono::steady_clock::now() >= deadline) return unproven_endpoint();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DriverRuntime& DriverRuntime::operator=(DriverRuntime&& other) noexcept {
  if (this != &other) {
    // The driver owned so far is ended first; overwriting it would lose the handle needed to kill
    // and reap it.
    shutdown();
    process_ = std::move(other.process_);
    // A moved-from optional still holds a value, so it is emptied here; otherwise the other
    // object's destructor would run shutdown on the driver just taken over.
    other.process_.reset();
  }
  return *this;
}

void DriverRuntime::shutdown() noexcept {
  if (!process_) return;
  if (auto* bound = std::get_if<webdriver::BoundChromeDriverProcess>(&*process_)) {
    bound->kill_and_reap();
  } else {
    auto& child = std::get<ChildDriver>(*process_);
    if (!child.reaped) {
      ::kill(child.child.pid, SIGKILL);
      // This wait has no WNOHANG and blocks until the child is gone. SIGKILL cannot be caught or
      // ignored, and waiting on the pidfd ties the wait to this very child.
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.child.pidfd.get()), &info, WEXITED);
      child.reaped = true;
    }
  }
  // Emptying the optional makes a repeated shutdown, such as the destructor's after an explicit
  // call, return at once.
  process_.reset();
}

}  // namespace velmora::selenium
