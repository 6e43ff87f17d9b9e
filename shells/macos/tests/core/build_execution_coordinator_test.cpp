// The coordinator of the Builds the app runs before a server Start or Restart.

#include <gtest/gtest.h>

#include "server_ops/build_execution_coordinator.hpp"

namespace velmora::mac {
namespace {

using Owner = AppOwnedBuildExecutionOwner;
using Phase = AppOwnedBuildExecutionPhase;
using Preparation = AppOwnedBuildExecutionCommandPreparation;

AppOwnedBuildExecutionEvent event(Phase phase, std::optional<AppOwnedBuildExecutionReason> reason = std::nullopt) {
  return {AppOwnedBuildExecutionEvent::schemaVersionValue, phase, std::nullopt, reason};
}

// Dereferences the result of make unchecked, so callers must pass values it accepts. The default
// root "/p/" is normalized, which is why the tests ask about "/p".
Owner owner(std::string id, std::string app = "Server", std::string root = "/p/") {
  return *Owner::make(std::move(id), root, app, OverviewServerAction::start);
}

// Only Start and Restart can own a Build; Stop and Force Stop are refused with otherwise valid
// input. Project and Application are cleaned first, so "/p/./" becomes "/p" and a blank value is
// refused.
TEST(BuildExecutionCoordinator, OwnersAndPreparations) {
  const auto made = Owner::make("id", "/p/./", " Server\n", OverviewServerAction::restart);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->projectKey, "/p");
  EXPECT_EQ(made->applicationName, "Server");
  EXPECT_FALSE(Owner::make("id", "  ", "Server", OverviewServerAction::start));
  EXPECT_FALSE(Owner::make("id", "/p", " ", OverviewServerAction::start));
  EXPECT_FALSE(Owner::make("id", "/p", "Server", OverviewServerAction::stop));
  EXPECT_FALSE(Owner::make("id", "/p", "Server", OverviewServerAction::forceStop));

  // Counts how often a cancellation file is requested, because reserving one has a cost that a
  // call without a Build should not pay.
  int provided = 0;
  const std::function<std::expected<std::string, std::string>()> provider = [&] {
    ++provided;
    return std::expected<std::string, std::string>("file:///tmp/run/cancel");
  };
  const auto prepared = Preparation::make<std::string>({"start-server"}, "/p", "Server", OverviewServerAction::start,
                                                       false, true, provider);
  // There are two layers to check: the outer one carries the provider's error, the inner one is
  // empty when there is nothing to prepare.
  ASSERT_TRUE(prepared && *prepared);
  // The command line gets a plain path, while the preparation keeps the file URL it came from.
  EXPECT_EQ((*prepared)->arguments, (std::vector<std::string>{"start-server", "--cancel-file", "/tmp/run/cancel"}));
  EXPECT_EQ((*prepared)->cancelFileURL, "file:///tmp/run/cancel");
  EXPECT_EQ((*prepared)->owner.id.size(), 36u);
  const auto dry = Preparation::make<std::string>({"start-server"}, "/p", "Server", OverviewServerAction::start, true,
                                                  true, provider);
  ASSERT_TRUE(dry);
  EXPECT_FALSE(*dry);
  // Still 1: the second call, with its first flag true, succeeded with no preparation and never
  // asked the provider.
  EXPECT_EQ(provided, 1);
  const std::function<std::expected<std::string, std::string>()> failing = [] {
    return std::unexpected(std::string("Could not reserve a private Build cancellation directory."));
  };
  // The provider's error comes back unchanged, so the user sees the real reason.
  const auto refused =
      Preparation::make<std::string>({}, "/p", "Server", OverviewServerAction::restart, false, true, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not reserve a private Build cancellation directory.");
}

TEST(BuildExecutionCoordinator, EventsRegistrationAndCancellation) {
  AppOwnedBuildExecutionCoordinator c;
  const Owner a = owner("a");
  EXPECT_FALSE(c.accept(event(Phase::started), a));  // not registered
  EXPECT_TRUE(c.registerOwner(a));
  EXPECT_FALSE(c.registerOwner(a));  // the identifier is taken, even by an equal owner
  EXPECT_TRUE(c.isRegistered(a));
  // Same identifier but another Application: the whole owner must match, so a mixed-up caller
  // cannot drive a registration that is not its own.
  Owner renamed = a;
  renamed.applicationName = "Other";
  EXPECT_FALSE(c.isRegistered(renamed));
  EXPECT_FALSE(c.accept(event(Phase::started), renamed));

  EXPECT_TRUE(c.accept(event(Phase::started), a));
  // A repeated start is refused and leaves the Build active.
  EXPECT_FALSE(c.accept(event(Phase::started), a));
  EXPECT_TRUE(c.isActive("/p"));
  EXPECT_TRUE(c.isActive("/p", " Server "));
  EXPECT_FALSE(c.isActive("/p", "Other"));
  EXPECT_FALSE(c.isActive(""));

  EXPECT_TRUE(c.requestCancellation(a));
  EXPECT_FALSE(c.requestCancellation(a));
  EXPECT_TRUE(c.isCancellationRequested(a));
  EXPECT_TRUE(c.isCancellationRequested("/p"));
  // An owner whose cancellation was already requested is not offered again. Clearing the request,
  // as after a failed attempt, makes it cancellable once more.
  EXPECT_FALSE(c.cancellableOwner("/p"));
  EXPECT_TRUE(c.clearCancellationRequest(a));
  EXPECT_FALSE(c.clearCancellationRequest(a));
  EXPECT_EQ(c.cancellableOwner("/p"), a);

  const Owner b = owner("b", "Other");
  EXPECT_TRUE(c.registerOwner(b));
  EXPECT_TRUE(c.accept(event(Phase::started), b));
  EXPECT_FALSE(c.cancellableOwner("/p"));  // two Builds of the project, no Application given
  // Naming the Application settles which of the two Builds is meant.
  EXPECT_EQ(c.cancellableOwner("/p", std::string("Other")), b);

  // A terminal event removes the registration, so both the repeated event and the later finish
  // find nothing. Owner b shows the other way out: finish without any terminal event.
  EXPECT_TRUE(c.accept(event(Phase::completed), a));
  EXPECT_FALSE(c.accept(event(Phase::completed), a));
  EXPECT_FALSE(c.finish(a));
  EXPECT_TRUE(c.finish(b));
  EXPECT_TRUE(c.isEmpty());

  // A terminal phase without `started` still ends the registration; a reason needs not_required.
  const Owner d = owner("d");
  c.registerOwner(d);
  // A refused event must leave the registration untouched, or a malformed line could end a Build
  // that is still running.
  EXPECT_FALSE(c.accept(event(Phase::completed, AppOwnedBuildExecutionReason::lowMemory), d));
  EXPECT_TRUE(c.isRegistered(d));
  EXPECT_TRUE(c.accept(event(Phase::notRequired, AppOwnedBuildExecutionReason::lowMemory), d));
  EXPECT_TRUE(c.isEmpty());

  c.registerOwner(owner("e"));
  c.removeAll();
  // Comparing with a new coordinator catches leftovers of any kind, not just remaining owners.
  EXPECT_EQ(c, AppOwnedBuildExecutionCoordinator());
}

}  // namespace
}  // namespace velmora::mac
