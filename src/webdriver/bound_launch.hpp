#pragma once
// The bound ChromeDriver launch: a verified cache binary is never executed by its name. Binding
// copies the verified bytes into a private, sealed in-memory file (memfd: no write, grow, shrink
// or further seal is possible once sealed) and proves the sealed content has the pinned SHA-256.
// Spawning executes that very descriptor (execveat with an empty path) in a child that asked to
// be traced, so the kernel stops it right after the exec, before its first instruction; there the
// engine proves that the stop is the exec's SIGTRAP, that /proc/<pid>/exe is the sealed file, that
// it is mapped executable, and that the process is the engine's own single-threaded child of the
// effective user, and only then lets it run (detaches). (The CPU time the child used before its
// exec, the kernel's tearing down of the engine's address space among it, is counted in the same
// clock, so CPU time proves nothing here: the exec stop is the proof that no instruction ran.) Any failure after the fork kills and reaps the child, so
// no unproven ChromeDriver runs a single instruction of its own. The driver leads a process group
// of its own (the browser it starts joins it); a small guard process ends that group if the engine
// dies before it has.
//
// This is the Linux form of the macOS launch (an immutable, code-signed snapshot file started
// suspended): the code-identity pin is the sealed content's digest, and the quarantine attribute
// and file flags have no counterpart here. Synchronous; the exec stop is awaited in 5 ms steps
// for at most 2 s.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "webdriver/provisioning.hpp"

namespace velmora::webdriver {

// The identity of the sealed executable.
struct SealedExecutableIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  bool operator==(const SealedExecutableIdentity&) const = default;
};

class BoundChromeDriverProcess {
 public:
  BoundChromeDriverProcess() = default;
  explicit BoundChromeDriverProcess(pid_t pid) : pid_(pid) {}
  BoundChromeDriverProcess(BoundChromeDriverProcess&& other) noexcept;
  BoundChromeDriverProcess& operator=(BoundChromeDriverProcess&& other) noexcept;
  // Kills and reaps a process still held.
  ~BoundChromeDriverProcess();

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return reaped_; }

  // Waits for the stop that follows the traced exec: Ok when stopped; "ChromeDriver did not
  // enter the required suspended launch state" after 2 s; "ChromeDriver exited before suspended
  // launch attestation" when it ended (then reaped).
  Status wait_until_initial_stop();
  // The raw wait status once the process has ended (0 when it was already reaped or is not our
  // child), nothing while it runs.
  Result<std::optional<int>> try_wait();
  // SIGKILL to the driver and the process group it leads (the browser it started), then waits
  // until the kernel has reaped the driver and (at most 2 s) until the group is empty. Silent; a
  // no-op once reaped.
  void kill_and_reap() noexcept;
  // SIGKILL without waiting: Ok when sent or the process is gone.
  Status start_kill() noexcept;

  // A private folder the driver and its browser keep their temporary files in; removed once the
  // driver has been reaped.
  void adopt_scratch_directory(std::filesystem::path directory) { scratch_ = std::move(directory); }

  // A guard process that ends the driver's process group should the engine itself die (killed,
  // crashed) while the driver runs: it waits on a pipe whose only writer is the engine; a byte
  // means the engine ended the group itself, the pipe's end means the engine is gone.
  Status start_guard();

 private:
  void remove_scratch() noexcept;
  void release_guard() noexcept;

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<std::filesystem::path> scratch_;
  pid_t guard_pid_ = -1;
  platform::UniqueFd guard_fd_;
};

class BoundChromeDriverExecutable {
 public:
  // The install bound for one launch (see the header comment). Failures: the pin lookup and
  // checks of provisioning, "ChromeDriver install URL does not match the build-owned pin",
  // "ChromeDriver install path does not match the pinned platform layout", "ChromeDriver macOS
  // launch pin is unavailable for this release" (a Windows row), the cache checks, "ChromeDriver
  // launch snapshot does not contain the exact verified bytes".
  static Result<BoundChromeDriverExecutable> bind(const ChromeDriverInstall& install,
                                                  const ChromeDriverPins& pins = build_chromedriver_pins());

  // The sealed file is unchanged: same identity, same seals ("ChromeDriver launch snapshot
  // changed before spawn").
  Status revalidate() const;

  // Starts the driver from the sealed file with exactly these arguments (after argument zero)
  // and this environment; standard streams on /dev/null. "ChromeDriver environment contains an
  // invalid key" for a key with "=", "... an unsupported NUL byte" for a NUL, spawn failures as
  // Io, the proofs' own messages ("ChromeDriver left its pristine suspended state before
  // attestation", "ChromeDriver suspended process is not mapped from the verified snapshot").
  Result<BoundChromeDriverProcess> spawn(const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& environment) const;

  const SealedExecutableIdentity& identity() const noexcept { return identity_; }
  const std::string& snapshot_sha256() const noexcept { return snapshot_sha256_; }
  int fd() const noexcept { return file_.get(); }

 private:
  BoundChromeDriverExecutable(platform::UniqueFd file, SealedExecutableIdentity identity, std::string pin, int seals)
      : file_(std::move(file)), identity_(identity), snapshot_sha256_(std::move(pin)), seals_(seals) {}

  platform::UniqueFd file_;
  SealedExecutableIdentity identity_;
  std::string snapshot_sha256_;
  int seals_ = 0;
};

// The install bound for launch (BoundChromeDriverExecutable::bind).
Result<BoundChromeDriverExecutable> bind_chromedriver_install_for_launch(
    const ChromeDriverInstall& install, const ChromeDriverPins& pins = build_chromedriver_pins());

// The pristine-stop proof of a traced child at its exec stop (exposed for the launch's tests).
Status verify_pristine_stopped_process(pid_t pid, const SealedExecutableIdentity& identity);

}  // namespace velmora::webdriver
