/*
 * Keeps one batch slot per thread and moves its contents between scopes and leases. Opening a
 * scope saves the slot and empties it; a lease then swaps in a taken marker and, when it ends,
 * puts back its batch or an empty slot. Slot operations go through a guard that aborts on
 * overlapping use or use after destruction.
 */
#include "process_scan/observer_batch.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora::process_scan::observer_batch {
namespace {

// Plain flags stay readable after the slot itself has been destroyed at thread exit.
thread_local bool slot_destroyed = false;
thread_local bool slot_in_use = false;

// Starts as taken, so leases stay out of scope until a Restore empties the slot.
struct ThreadSlot {
  SlotContents contents{Taken{}};
  ~ThreadSlot() { slot_destroyed = true; }
};
thread_local ThreadSlot thread_slot;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "observation batch slot %s\n", what);
  std::abort();
}

// Exclusive access to the calling thread's slot for the duration of one operation.
class Access {
 public:
  Access() {
    if (slot_destroyed) fatal("accessed while its thread was ending");
    if (slot_in_use) fatal("accessed while already in use on the same thread");
    slot_in_use = true;
  }
  ~Access() { slot_in_use = false; }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  SlotContents& contents() { return thread_slot.contents; }
};

}  // namespace

Batch Batch::stamp(Opening opening, Clock::time_point opened_at) {
  return Batch{opened_at, std::move(opening.parents), std::move(opening.start_identities),
               std::move(opening.relevant_pids)};
}

bool Batch::expired(Clock::time_point now) const noexcept { return now - opened_at > kBatchLifetime; }

void discard_expired(SlotContents& contents, Clock::time_point now) {
  if (const Batch* batch = std::get_if<Batch>(&contents); batch && batch->expired(now)) contents = Empty{};
}

SlotLease SlotLease::take(Clock::time_point now) {
  Access access;
  // The marker left behind makes a nested take on this thread get an out-of-scope lease.
  SlotContents previous = std::exchange(access.contents(), SlotContents{Taken{}});
  if (std::holds_alternative<Taken>(previous)) return SlotLease(false, std::nullopt);
  discard_expired(previous, now);
  if (Batch* batch = std::get_if<Batch>(&previous)) return SlotLease(true, std::move(*batch));
  return SlotLease(true, std::nullopt);
}

// The moved-from lease turns inactive, so only one destructor writes to the slot.
SlotLease::SlotLease(SlotLease&& other) noexcept
    : in_scope_(other.in_scope_), active_(std::exchange(other.active_, false)), batch_(std::move(other.batch_)) {}

SlotLease::~SlotLease() {
  if (!active_ || !in_scope_) return;
  // A lease must end before its scope does, or this write would overwrite the contents that
  // Restore has put back.
  Access access;
  if (batch_) {
    access.contents() = std::move(*batch_);
  } else {
    access.contents() = Empty{};
  }
}

void SlotLease::store(Batch batch) { batch_ = std::move(batch); }

namespace scope {

Restore::Restore() {
  Access access;
  saved_ = std::exchange(access.contents(), SlotContents{Empty{}});
}

Restore::~Restore() {
  Access access;
  access.contents() = std::move(saved_);
}

}  // namespace scope

SlotContents peek_slot() {
  Access access;
  return access.contents();
}

}  // namespace velmora::process_scan::observer_batch
