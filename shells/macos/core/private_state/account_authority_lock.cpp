/*
 * Runs a piece of work while holding an in-process recursive mutex and then exclusive access to a
 * private directory. The outermost call on a thread takes both in that order and sets threadDepth
 * to 1; a nested call only takes the mutex again. The depth guards and the mutex unwind on return
 * and also when the work throws.
 */
#include "private_state/account_authority_lock.hpp"

#include <mutex>

#include "support/application_support.hpp"

namespace velmora::mac {

std::string description(AccountAuthorityLockError) { return "Local account authority lock is unavailable."; }

namespace {

constexpr std::chrono::seconds kProcessLockWait{30};

struct LockState {
  std::recursive_timed_mutex processLock;
  PrivateLocalStateDirectory directory{userApplicationSupportDirectory() + "/Velmora/AccountAuthority"};
};

// Created once, never released: other threads may hold it until the process ends.
LockState& lockState() {
  static LockState* const state = new LockState();
  return *state;
}

thread_local int threadDepth = 0;

}  // namespace

const PrivateLocalStateDirectory& AccountAuthorityLock::directory() { return lockState().directory; }

int AccountAuthorityLock::depth() { return threadDepth; }

std::expected<void, AccountAuthorityLockFailure> AccountAuthorityLock::run(const std::function<void()>& work) {
  LockState& state = lockState();
  std::unique_lock process(state.processLock, std::defer_lock);
  if (!process.try_lock_for(kProcessLockWait)) return std::unexpected(AccountAuthorityLockError::unavailable);
  // Past the mutex, a depth above 0 means an outer run on this same thread already holds the
  // directory. From depth 1 the nested work sees 2, and Restore puts 1 back.
  if (threadDepth > 0) {
    const int previous = threadDepth;
    ++threadDepth;
    struct Restore {
      int previous;
      ~Restore() { threadDepth = previous; }
    } restore{previous};
    work();
    return {};
  }
  threadDepth = 1;
  struct Clear {
    ~Clear() { threadDepth = 0; }
  } clear;
  auto ran = state.directory.withExclusiveAccess(
      true, [&](PrivateLocalStateDirectory::Lease&) -> PrivateLocalStateResult<std::monostate> {
        work();
        return std::monostate{};
      });
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return std::unexpected(AccountAuthorityLockError::unavailable);
  return {};
}

}  // namespace velmora::mac
