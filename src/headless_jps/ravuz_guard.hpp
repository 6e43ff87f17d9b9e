#pragma once
// The per-project gate between a broker's compiler work and a compile-excluded RAvuz run of
// the same project: one advisory lock file, `<id>.ravuz.lock` beside the broker lock. The
// broker takes it shared to preload, admit a Build or validate its READY compiler; a RAvuz run
// that retains the READY compiler takes it exclusive. Each permit locks its own descriptor
// (flock locks belong to the open file description), so permits are independent even within one
// process. Every attempt is non-blocking; a busy gate is no permit, never an error. Blocking
// file-system calls only; any thread.

#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "headless_jps/broker_paths.hpp"
#include "headless_jps/status_records.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps::ravuz_guard {

// A held lock on the gate file; dropping it unlocks and closes its descriptor.
class Permit {
 public:
  Permit(std::filesystem::path path, platform::UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) noexcept;
  ~Permit();

  const std::filesystem::path& path() const noexcept { return path_; }
  int descriptor() const noexcept { return file_.get(); }

 private:
  void unlock() noexcept;
  std::filesystem::path path_;
  platform::UniqueFd file_;
};

// The open gate file; its own descriptor is never locked and proves which file the gate is.
class Gate {
 public:
  // Creates the gate file when absent; fails in the words of the private lock-file checks.
  static Result<Gate> open(const BrokerPaths& paths);

  // One attempt: a permit, none while the lock is held in a conflicting mode, or a failure
  // ("cannot acquire RAvuz/compiler gate: …", or the private-file checks under "RAvuz/compiler
  // gate" when the path no longer names the gate's file, before or after locking).
  Result<std::optional<Permit>> try_permit(bool exclusive) const;
  // The broker's shared attempt.
  Result<std::optional<Permit>> try_compiler() const { return try_permit(false); }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Gate(std::filesystem::path path, platform::UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  platform::UniqueFd file_;
};

// Whether a live status shows a READY, healthy, request-free compiler with its controller, builder
// and session named, of a broker that lets a compile-excluded RAvuz run retain it.
bool eligible(const HeadlessJpsStatus& status) noexcept;

// `<id>.lock` with its extension replaced: `<id>.ravuz.lock`.
std::filesystem::path gate_path(const BrokerPaths& paths);

}  // namespace velmora::headless_jps::ravuz_guard
