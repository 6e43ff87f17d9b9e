// An action without progress reporting, run through the journal: dispatched once, its completion
// answered again on every later delivery (also a fallback a crash left), and blocked when the
// journal cannot record it.

#include <gtest/gtest.h>

#include "server_ops/remote_lifecycle_admission.hpp"
#include "support/actor_task.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using Completion = TelegramRemoteActionCompletionPayload;
using Status = TelegramRemoteActionCompletionStatus;
using Result = OverviewServerActionDispatchResult;

Async<Result> dispatchOnce(int* runs, Result result) {
  ++*runs;
  co_return result;
}

Async<void> resolveInto(TaskHandle, std::shared_ptr<const TelegramRemoteActionJournal> journal,
                        TelegramRemotePendingAction pending, OverviewServerAction action, int* runs, Result result,
                        std::optional<Completion>* out) {
  std::function<Async<Result>()> dispatch = [runs, result] { return dispatchOnce(runs, result); };
  auto resolving = durablyResolveRemoteLifecycleAdmission(std::move(journal), std::move(pending), action, std::move(dispatch));
  *out = co_await std::move(resolving);
}

struct AdmissionFixture {
  testing::TempDir home;
  fs::path root = home.path() / "Notifications";
  std::shared_ptr<TelegramRemoteActionJournal> journal = std::make_shared<TelegramRemoteActionJournal>(root.string());
  ManualMainActor actor;
  int runs = 0;

  Completion deliver(const TelegramRemotePendingAction& pending, OverviewServerAction action, Result result) {
    std::optional<Completion> out;
    startTask(actor, [&](TaskHandle task) { return resolveInto(task, journal, pending, action, &runs, result, &out); });
    actor.runUntilIdle();
    return *out;
  }
};

TelegramRemotePendingAction pendingAction(std::string id, TelegramRemoteServerAction action) {
  return {.actionID = std::move(id), .clientID = "client-1", .ideID = "ide-0123456789abcdef",
          .applicationName = "Application", .action = action,
          .createdAtUnixMs = TelegramRemoteActionJournal::systemNowUnixMs()};
}

TEST(RemoteLifecycleAdmission, AnActionIsDispatchedOnceAndAnsweredFromTheJournalAfter) {
  AdmissionFixture f;
  const auto start = pendingAction("a-1", TelegramRemoteServerAction::start);
  EXPECT_EQ(f.deliver(start, OverviewServerAction::start, Result::accepted()),
            (Completion{"client-1", Status::accepted, "Start accepted by Velmora."}));
  EXPECT_EQ(f.deliver(start, OverviewServerAction::start, Result::rejected("no")),
            (Completion{"client-1", Status::accepted, "Start accepted by Velmora."}));
  EXPECT_EQ(f.runs, 1);

  const auto stop = pendingAction("a-2", TelegramRemoteServerAction::stop);
  EXPECT_EQ(f.deliver(stop, OverviewServerAction::stop, Result::rejected("Server is busy.")),
            (Completion{"client-1", Status::failed, "Stop failed in Velmora."}));
  EXPECT_EQ(f.deliver(pendingAction("a-3", TelegramRemoteServerAction::stop), OverviewServerAction::stop,
                      Result::completedBeforeCancellation()),
            (Completion{"client-1", Status::accepted, "Build finished before cancellation could take effect."}));

  // A dispatch that started and was never confirmed (the app died): its fallback is the answer.
  const auto crashed = pendingAction("a-4", TelegramRemoteServerAction::restart);
  const Completion fallback{"client-1", Status::failed, "Action dispatch was not confirmed."};
  ASSERT_TRUE(f.journal->claim(crashed, fallback));
  EXPECT_EQ(f.deliver(crashed, OverviewServerAction::restart, Result::accepted()), fallback);
  EXPECT_EQ(f.runs, 3);

  // A journal that cannot be read blocks the action.
  testing::writeFile(f.root / TelegramRemoteActionJournal::fileName, "{");
  EXPECT_EQ(f.deliver(pendingAction("a-5", TelegramRemoteServerAction::start), OverviewServerAction::start,
                      Result::accepted()),
            (Completion{"client-1", Status::failed,
                        "Action was blocked because its local safety claim could not be stored."}));
  EXPECT_EQ(f.runs, 3);
}

}  // namespace
}  // namespace velmora::mac
