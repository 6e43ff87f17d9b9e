#pragma once
// The observation batch: the process facts of one standalone-broker ownership observation,
// shared by the observations that follow it on the same thread for at most three seconds,
// so that a watcher looking at many projects in one pass reads the process table once.
//
// Each thread has one batch slot. Outside a with_observer_ownership_batch scope the slot is
// taken, so every observation works without a batch; inside a scope it starts empty, the
// first observation opens a batch and later ones reuse it until it expires. Batches are
// never shared between threads: no locks.
//
// Touching a thread's slot while it is being destroyed (from a thread-exit destructor), or
// while another access to it is in progress on the same thread, is a bug in the engine and
// aborts the process.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace velmora::process_scan::observer_batch {

using Clock = std::chrono::steady_clock;

// A batch is young up to and including this age.
inline constexpr std::chrono::seconds kBatchLifetime{3};

// The facts of one observation while a batch is assembled.
struct Opening {
  std::map<std::uint32_t, std::uint32_t> parents;         // pid -> parent pid
  std::map<std::uint32_t, std::string> start_identities;  // pid -> raw start identity
  std::set<std::uint32_t> relevant_pids;
};

struct Batch {
  Clock::time_point opened_at;
  std::map<std::uint32_t, std::uint32_t> parents;
  std::map<std::uint32_t, std::string> start_identities;
  std::set<std::uint32_t> relevant_pids;

  static Batch stamp(Opening opening, Clock::time_point opened_at);
  // Strictly older than kBatchLifetime at `now`.
  bool expired(Clock::time_point now) const noexcept;
};

// What a slot holds: nothing, a marker that an observation (or no scope) has it, or a batch.
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Taken {
  bool operator==(const Taken&) const = default;
};
using SlotContents = std::variant<Empty, Taken, Batch>;

// Drops an expired batch, leaving the contents empty; anything else is kept.
void discard_expired(SlotContents& contents, Clock::time_point now);

// An observation's hold on the thread's slot: taking it marks the slot taken; the holder's
// batch (or none) goes back when the lease ends, replacing whatever the slot holds then.
class SlotLease {
 public:
  // Takes the slot's contents; an expired batch is dropped on the way.
  static SlotLease take(Clock::time_point now = Clock::now());

  SlotLease(SlotLease&& other) noexcept;
  SlotLease& operator=(SlotLease&&) = delete;
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease();

  // False when the slot was already taken: no scope is open on this thread, or another
  // observation holds it. Such a lease never stores a batch.
  bool in_scope() const noexcept { return in_scope_; }
  // The batch the slot held (young), if any.
  const std::optional<Batch>& batch() const noexcept { return batch_; }
  // The batch that goes back into the slot when the lease ends (ignored outside a scope).
  void store(Batch batch);
  // Nothing goes back but an empty slot.
  void clear() noexcept { batch_.reset(); }

 private:
  SlotLease(bool in_scope, std::optional<Batch> batch) : in_scope_(in_scope), batch_(std::move(batch)) {}
  bool in_scope_ = false;
  bool active_ = true;
  std::optional<Batch> batch_;
};

namespace scope {

// The slot contents saved when a scope opened; put back when it ends, also on unwinding.
class Restore {
 public:
  // Saves the slot's contents and leaves it empty.
  Restore();
  ~Restore();
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  SlotContents saved_;
};

}  // namespace scope

// Reads the calling thread's slot contents (for tests and diagnostics).
SlotContents peek_slot();

}  // namespace velmora::process_scan::observer_batch

namespace velmora::process_scan {

// Runs one watcher pass (the Build Accelerator's watch over its targets) in a fresh batch
// scope: the thread's slot is saved, left empty for the pass, and restored afterwards.
// Scopes nest; an inner one never sees the outer batch. Returns what the pass returns.
template <class Pass>
decltype(auto) with_observer_ownership_batch(Pass&& pass) {
  observer_batch::scope::Restore restore;
  return std::forward<Pass>(pass)();
}

}  // namespace velmora::process_scan
