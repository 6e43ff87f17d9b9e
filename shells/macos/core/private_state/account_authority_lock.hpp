#pragma once
// Serialises every read-then-change of the account authority on this Mac (the stored session,
// the registration continuation, the Telegram binding, and the flows that change several of them
// as one step) across the app's threads and processes: a recursive in-process lock, then an
// exclusive flock on the private directory Application Support/Velmora/AccountAuthority. A thread
// already inside passes straight through (no second flock); bodies are synchronous and never hand
// work to another thread that needs the lock.
//
// Waiting: the in-process lock is waited for at most 30 s, then `unavailable`; the flock likewise,
// then the directory's "lock private state directory" error with ETIMEDOUT.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "private_state/private_local_state.hpp"

namespace velmora::mac {

enum class AccountAuthorityLockError { unavailable };
std::string description(AccountAuthorityLockError error);

using AccountAuthorityLockFailure = std::variant<PrivateLocalStateError, AccountAuthorityLockError>;

namespace AccountAuthorityLock {

// The directory whose flock excludes other processes (fixed when first used).
const PrivateLocalStateDirectory& directory();
// How deep the calling thread is inside the lock (0 outside).
int depth();

// Runs `work` inside the lock; the lock's own failure otherwise (the work did not run).
std::expected<void, AccountAuthorityLockFailure> run(const std::function<void()>& work);

// Runs `body()`, which returns std::expected<T, E> with E constructible from
// PrivateLocalStateError and from AccountAuthorityLockError, inside the lock.
template <class Body>
auto withExclusiveAccess(Body&& body) -> std::invoke_result_t<Body> {
  using Result = std::invoke_result_t<Body>;
  using Error = typename Result::error_type;
  std::optional<Result> result;
  auto locked = run([&] { result.emplace(body()); });
  if (!locked) {
    return std::visit([](auto failure) -> Result { return std::unexpected(Error(std::move(failure))); },
                      std::move(locked).error());
  }
  return std::move(*result);
}

}  // namespace AccountAuthorityLock

}  // namespace velmora::mac
