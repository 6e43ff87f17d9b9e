#pragma once
// A remote lifecycle action whose sender does not speak the progress protocol runs exactly once
// through the durable journal: the first delivery stores the fallback, dispatches the server action
// and replaces the fallback with the dispatch's completion; every later delivery (also after a
// restart, also while the first still runs) is answered from the journal and runs nothing. A
// stored fallback stands for a dispatch that started and was never confirmed. Main actor.

#include <functional>
#include <memory>
#include <string>

#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "overview/overview_server_controls.hpp"
#include "remote_control/telegram_remote_action_journal.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

// The completion of an action run without progress reporting, from its dispatch result: "<title>
// accepted by Velmora.", the Build-finished text, or "<title> failed in Velmora.".
TelegramRemoteActionCompletionPayload telegramRemoteCompletion(std::string clientID, OverviewServerAction action,
                                                               const OverviewServerActionDispatchResult& result);

// The journal's answer for the action; a journal that fails blocks the action.
Async<TelegramRemoteActionCompletionPayload> durablyResolveRemoteLifecycleAdmission(
    std::shared_ptr<const TelegramRemoteActionJournal> journal, TelegramRemotePendingAction pending,
    OverviewServerAction action, std::function<Async<OverviewServerActionDispatchResult>()> dispatch);

}  // namespace velmora::mac
