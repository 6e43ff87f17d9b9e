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
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_client/broker_selection_checks.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_client/launch_model.hpp"
#include "jps_records/status_records.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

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

// What a retention asks beyond the broker itself: the launch model and the broker's selection
// checks (the engine's own when null), and the account home of the broker's paths (the
// effective account's when empty).
struct RetentionSeams {
  LaunchModel* launch_model = nullptr;
  BrokerSelectionChecks* selection_checks = nullptr;
  std::optional<std::filesystem::path> account_home;
};

// A project's READY compiler kept alive for a compile-excluded RAvuz run under the exclusive
// gate: the exact broker endpoint, compiler identity, Application and Java executable found, all
// proved again before each use. Dropping it releases the gate.
struct RetainedRavuzBroker {
  Permit permit;
  BrokerPaths paths;
  ExpectedBrokerEndpoint endpoint;
  HeadlessJpsIdentity identity;
  std::filesystem::path project_root;
  std::string application;
  std::filesystem::path java_executable;  // canonical `bin/java` of the RAvuz Java home
  RetentionSeams seams;

  // Waits (100 ms while the broker preloads, 50 ms while the gate is busy) until the READY broker
  // can be retained, takes the gate exclusive and revalidates once. None when there is no broker
  // to retain (no fence; no compile-excluded support; unavailable, cold, stopping or failed).
  // Fails, holding no lock, for a Building broker, an incoherent READY status, an endpoint that
  // changed while waiting, the deadline, the Java executable or the first revalidation.
  static Result<std::optional<RetainedRavuzBroker>> try_retain(const std::filesystem::path& project_root,
                                                               std::string_view application,
                                                               const std::filesystem::path& ravuz_java_home,
                                                               rt::Clock::time_point deadline,
                                                               RetentionSeams seams = {});

  // Proves the gate, the endpoint, the live READY identity, the launch, the Application and JDK
  // and the durable READY ownership again; the first failure's text. Changes nothing.
  Status revalidate() const;
};

// `<id>.lock` with its extension replaced: `<id>.ravuz.lock`.
std::filesystem::path gate_path(const BrokerPaths& paths);

}  // namespace velmora::headless_jps::ravuz_guard
