// The Build ownership queries through the life of a Start's server-start Build on the fake engine:
// one table of answers a stage, from before the Start through the running Build, its Stop, the
// stopped phase before the command's end, and after it.

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;
using Kind = OverviewServerActionDispatchResult::Kind;

const std::string kRoot = "/w/p";

std::string event(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

struct Answers {
  std::optional<std::string> active, projected;
  bool exactServer, exactOther, ownerID, cancellationPending, stopSettling, retainedLease;
  bool operator==(const Answers&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answers& a) {
  return out << "active=" << a.active.value_or("-") << " projected=" << a.projected.value_or("-")
             << " exactServer=" << a.exactServer << " exactOther=" << a.exactOther << " ownerID=" << a.ownerID
             << " cancellationPending=" << a.cancellationPending << " stopSettling=" << a.stopSettling
             << " retainedLease=" << a.retainedLease;
}

TEST(BuildOwnershipQueries, AnswersThroughAServerBuildsLife) {
  std::vector<std::string> results;
  testing::StoreHarness h;
  testing::DiscoveryEntryJSON project;
  project.id = "p";
  project.root = kRoot;
  project.applications = {"Server", "Other"};
  ASSERT_TRUE(h.makePollingProject(kRoot, testing::discoveryEntryJSON(project)));
  auto& store = *h.store;
  const auto entry = store.ideDiscoveryEntries().front();
  // Names are compared trimmed, and the root in normalised form.
  const auto answers = [&] {
    return Answers{store.projectBuilds().activeAppOwnedBuildApplicationName(kRoot + "/"),
                   store.projectBuilds().projectedAppOwnedBuildApplicationName(kRoot),
                   store.projectBuilds().isExactAppOwnedBuildActive(kRoot, " Server\n"),
                   store.projectBuilds().isExactAppOwnedBuildActive(kRoot, "Other"),
                   store.projectBuilds().exactAppOwnedBuildOwnerID(kRoot, "Server").has_value(),
                   store.projectBuilds().isExactAppOwnedBuildCancellationPending(kRoot, "Server"),
                   store.projectBuilds().isAppOwnedBuildStopSettling(kRoot, "Server"),
                   store.projectBuilds().hasRetainedAppOwnedBuildLease(entry)};
  };
  const Answers none{std::nullopt, std::nullopt, false, false, false, false, false, false};
  EXPECT_EQ(answers(), none);

  // The Build reports started, waits for its Stop, reports stopped, and ends a little later.
  h.script("dispatch", {event("started"), "await-cancel", event("stopped"), "sleep:400", "err:Build was cancelled\\n",
                        "exit:1"});
  OverviewServerActionRequest request;
  request.executionCompletion = [&](const OverviewServerActionDispatchResult& r) {
    results.push_back(r.kind() == Kind::rejected ? r.message() : "accepted");
  };
  ASSERT_EQ(
      store.serverLifecycle().runOverviewServerAction(OverviewServerAction::start, entry, std::move(request)).kind(),
      Kind::accepted);
  ASSERT_TRUE(
      h.runUntil([&] { return store.projectBuilds().appOwnedBuildExecutionCoordinator().isActive(kRoot, "Server"); }));
  EXPECT_EQ(answers(), (Answers{"Server", "Server", true, false, true, false, false, true}));

  ASSERT_EQ(store.projectBuilds().cancelExactAppOwnedBuild(kRoot, "Server").kind,
            ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult::Kind::accepted);
  EXPECT_EQ(answers(), (Answers{"Server", "Server", true, false, true, true, false, true}));

  // Stopped but not yet ended: settling, no longer pending, and still projected with its Application.
  ASSERT_TRUE(h.runUntil([&] { return store.projectBuilds().isAppOwnedBuildStopSettling(kRoot, "Server"); }));
  EXPECT_EQ(answers(), (Answers{std::nullopt, "Server", false, false, false, false, true, false}));

  ASSERT_TRUE(h.runUntil([&] { return store.projectBuilds().appOwnedBuildLifecycleCommands().empty(); }));
  EXPECT_EQ(answers(), none);
}

}  // namespace
}  // namespace velmora::mac
