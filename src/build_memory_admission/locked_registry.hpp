#pragma once
// The frame of every registry transaction: both locks held for its whole length, the lock
// file and directory re-checked, the temporaries of gone writers removed, the registry read and decoded, changes
// validated and written by compare-and-replace against the bytes read, the lock file checked again before release.
//
// Two forms. The non-waiting form (admission, observation, probes) only tries each lock: a
// held lock is Busy, an answer and no error. The waiting form (release, settlement,
// suspension) polls each lock every 50 ms and gives up after the store's wait bound
// (30 s) with an Io error of kind timed out naming the lock, having written nothing: a
// same-user engine stopped while it holds "reservations.lock" must not hang settlement.
//
// A failure anywhere ends the transaction with nothing more written; dropping the object
// releases the flock, closes the lock file and releases the process-local lock, in that
// order. An exception unwinding through a held transaction poisons the process-local lock.
// One thread uses a LockedRegistry at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "build_memory_admission/records.hpp"
#include "build_memory_admission/store.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::build_memory_admission {

class LockedRegistry {
 public:
  // Steps 1 to 6 without waiting; nothing when a lock is held elsewhere. A poisoned
  // process-local lock: "build-memory admission process-local lock is poisoned; refusing
  // admission".
  static Result<std::optional<LockedRegistry>> try_begin(const AdmissionStore& store);
  // The same, waiting (bounded, see above) for both locks; a poisoned lock refuses with
  // "... poisoned; refusing mutation".
  static Result<LockedRegistry> begin_waiting(const AdmissionStore& store);

  LockedRegistry(LockedRegistry&&) noexcept;
  LockedRegistry& operator=(LockedRegistry&&) = delete;
  ~LockedRegistry();

  // The registry as decoded (callers change it in place, then write()).
  AdmissionState& state() noexcept { return state_; }
  const AdmissionState& state() const noexcept { return state_; }

  // Reads and decodes the registry again under the same locks (replacing state()).
  Status reread();
  // Validates state() and replaces the file, expecting the bytes read (or last written).
  Status write();
  // Re-checks the lock file against its descriptor (and the directory), keeping both locks.
  Status validate_lock() const;
  // Re-checks the lock file against its descriptor and releases both locks. A failure
  // still releases them; it is reported although a write may have happened.
  Status finish();

 private:
  struct ProcessLocalHold;
  LockedRegistry(const AdmissionStore& store, std::unique_ptr<ProcessLocalHold> hold, platform::UniqueFd fd);
  Status load();
  void release() noexcept;

  const AdmissionStore* store_;
  std::unique_ptr<ProcessLocalHold> hold_;
  platform::UniqueFd fd_;
  std::optional<std::string> bytes_;
  AdmissionState state_;
};

}  // namespace velmora::build_memory_admission
