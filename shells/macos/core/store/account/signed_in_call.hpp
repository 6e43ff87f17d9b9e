#pragma once
// One call of a signed-in operation: the signed-in client and session taken, then the call run with
// them off the main actor. The operations of the profile, its security requests, login security and
// passkeys all run their calls this way; what they do with the answer stays theirs.

#include <memory>
#include <stop_token>
#include <utility>

#include "store/account/account_profile.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

// `obtained` is the owner's request for the client and session; `call(client, session, stop)` answers
// an AccountResult<T>. A failure to take the client comes back as it is, the call's own as a client
// call's failure. Nothing is called once `owner` has gone (the answer is then a cancellation).
template <class T, class Owner, class Call>
Async<AccountOperationResult<T>> callSignedIn(std::weak_ptr<Owner> owner, TaskHandle task,
                                              Async<AccountOperationResult<AccountOperationClientAndSession>> obtained,
                                              Call call) {
  auto access = co_await obtained;
  if (!access) co_return std::unexpected(access.error());
  if (owner.expired()) co_return std::unexpected(AccountOperationFailure(AccountCallError(CancellationError{})));
  OffMainAwaiter<AccountResult<T>> called(
      task->actor(), task->stopToken(),
      [call = std::move(call), access = std::move(*access)](std::stop_token stop) {
        return call(*access.client, access.session, stop);
      });
  auto answer = co_await called;
  if (!answer) co_return std::unexpected(AccountOperationFailure(std::move(answer).error()));
  co_return std::move(*answer);
}

}  // namespace velmora::mac
