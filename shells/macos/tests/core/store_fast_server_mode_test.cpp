// What a project's Fast Server Mode switches show: the requested state while a change is
// pending, else what discovery reports for the preferred Application; nothing outside PolicyCenter.

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;
using testing::StoreHarness;

// Walks one entry through the order of precedence: the preferred Application picks the target, a
// pending request for that target comes first, and the discovered mode is used only when there is
// none.
TEST(StoreFastServerMode, SwitchesShowThePendingRequestElseTheDiscoveredMode) {
  StoreHarness h;
  auto& store = h.make();
  // The trailing slash is deliberate: the pending keys below use "/w/p", so they match only if the
  // root is normalised before the key is built.
  auto fields = testing::ide("p", "/w/p/", "Server", {"Server", "Other"}).fields();
  IdeDiscoveryFastServerMode server;
  server.projectRecipeEnabled = true;
  server.boostPropertyEnabled = true;  // properties need both
  IdeDiscoveryFastServerMode other;
  other.fullyOptimized = true;
  other.boostPropertyEnabled = true;
  other.skipValidationPropertyEnabled = true;
  fields.applicationFastServerModes = {{"Server", server}, {"Other", other}};
  const IdeDiscoveryEntry entry(fields);
  // Changed after the first entry was built, so the two entries differ in product name alone and
  // the false results for the second come from that.
  fields.productName = "BillingCenter";
  const IdeDiscoveryEntry billing(fields);

  // "Server" has the recipe, which is enough for the full mode, but only one of the two
  // properties, so its properties switch stays off.
  EXPECT_TRUE(store.fastServerMode().isFastServerModeEnabled(entry));
  EXPECT_FALSE(store.fastServerMode().isFastServerModeApplicationPropertiesEnabled(entry));
  EXPECT_FALSE(store.fastServerMode().isFastServerModeEnabled(billing));
  EXPECT_FALSE(store.fastServerMode().isFastServerModeApplicationPropertiesEnabled(billing));
  EXPECT_FALSE(store.fastServerMode().isFastServerModeUpdating(entry));
  EXPECT_FALSE(store.fastServerMode().isFastServerModeApplicationPropertiesUpdating(entry));

  // The preferred Application decides whose discovered mode counts.
  store.idePreferences().selectedIDEApplications.set({{"p", "Other"}});
  // "Other" has both the boost and the skip-validation property, so the same entry now reads true
  // without any new discovery.
  EXPECT_TRUE(store.fastServerMode().isFastServerModeApplicationPropertiesEnabled(entry));

  // A pending request of the same target wins over discovery; another Application's does not.
  const auto otherKey = "/w/p\0Other"s;
  // A key is the root, a NUL character and the Application name. The s suffix is needed: built
  // from a plain literal, the string would end at the NUL and both keys would become "/w/p".
  store.fastServerMode().fastServerModePendingValues.set({{otherKey, false}, {"/w/p\0Server"s, true}});
  store.fastServerMode().fastServerModeApplicationPropertiesPendingValues.set({{otherKey, false}});
  // "Other" is still preferred. Its pending false beats the discovered fullyOptimized, and the
  // pending true for "Server" is not consulted.
  EXPECT_FALSE(store.fastServerMode().isFastServerModeEnabled(entry));
  EXPECT_FALSE(store.fastServerMode().isFastServerModeApplicationPropertiesEnabled(entry));
  // Each kind of change has its own set of updating ids, so marking the full mode leaves the
  // properties switch idle until its own set is filled.
  store.fastServerMode().fastServerModeUpdatingIDs.set({otherKey});
  EXPECT_TRUE(store.fastServerMode().isFastServerModeUpdating(entry));
  EXPECT_FALSE(store.fastServerMode().isFastServerModeApplicationPropertiesUpdating(entry));
  store.fastServerMode().fastServerModeApplicationPropertiesUpdatingIDs.set({otherKey});
  EXPECT_TRUE(store.fastServerMode().isFastServerModeApplicationPropertiesUpdating(entry));
  // Without a preference the entry's own Application, "Server", is the target again. The updating
  // id for "Other" no longer matches, and the pending true for "Server" now applies.
  store.idePreferences().selectedIDEApplications.set({});
  EXPECT_FALSE(store.fastServerMode().isFastServerModeUpdating(entry));
  EXPECT_TRUE(store.fastServerMode().isFastServerModeEnabled(entry));
}

// Overrides are applied to every entry on every pass; one that names the entry's own Application
// still takes that Application's discovered mode over the entry's top-level one.
TEST(StoreFastServerMode, AnApplicationOverrideCarriesThatApplicationsMode) {
  auto fields = testing::ide("p", "/w/p", "Server", {"Server", "Other"}).fields();
  // Each mode sets a different flag, so an equality check tells which of the three sources the
  // adjusted entry took.
  IdeDiscoveryFastServerMode server, other, top;
  server.projectRecipeEnabled = true;
  other.fullyOptimized = true;
  top.boostPropertyEnabled = true;
  fields.applicationFastServerModes = {{"Server", server}, {"Other", other}};
  fields.fastServerMode = top;
  const IdeDiscoveryEntry entry(fields);
  struct Case {
    std::string name, application;
    IdeDiscoveryFastServerMode mode;
  };
  // Each case gives the override, the expected Application and the expected mode. " Other " is
  // trimmed; an empty override keeps "Server" but still replaces the top-level mode with that of
  // "Server".
  for (const auto& [name, application, mode] : std::vector<Case>{
           {"Server", "Server", server}, {" Other ", "Other", other}, {"", "Server", server}}) {
    const auto adjusted = entry.withApplicationName(name);
    EXPECT_EQ(adjusted.applicationName(), application) << name;
    EXPECT_EQ(adjusted.fields().fastServerMode, mode) << name;
  }
  const auto settled = entry.withApplicationName("Server");
  // Applying the same override again must give an equal entry; otherwise every pass would look
  // like a change.
  EXPECT_EQ(settled.withApplicationName("Server"), settled);
  EXPECT_EQ(settled.withDisplayName(" p ").displayName(), "p");
  EXPECT_EQ(settled.withCompanyName(" Acme ").fields().companyName, "Acme");
  // A name that is blank after trimming clears the company instead of storing an empty string.
  EXPECT_EQ(settled.withCompanyName(" ").fields().companyName, std::nullopt);
}

// Dereferences the result of make without a check, so call it only with an Application name that
// make accepts. Its id is the key used in the pending maps.
AutomaticFastServerModeTarget target(const std::string& application = "Server") {
  return *AutomaticFastServerModeTarget::make("/w/p", application);
}

// The claim is per project root, not per target: while "Server" holds it, "Other" is refused too,
// whichever of the two kinds of change asks.
TEST(StoreFastServerMode, OneClaimPerProjectRootOfEitherKind) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = testing::ide("p", "/w/p", "Server", {"Server", "Other"});
  ASSERT_TRUE(store.fastServerMode().claimFastServerModeMutation(target(), true, false));
  // A claim records the requested value at once, and only in the map of its own kind.
  EXPECT_EQ(store.fastServerMode().fastServerModePendingValues(), (std::map<std::string, bool>{{target().id(), true}}));
  EXPECT_TRUE(store.fastServerMode().fastServerModeApplicationPropertiesPendingValues().empty());
  EXPECT_TRUE(store.fastServerMode().isFastServerModeLifecycleMutationPending(entry));
  // The same target again, or another Application of the project in either kind: not claimed.
  EXPECT_FALSE(store.fastServerMode().claimFastServerModeMutation(target(), false, true));
  EXPECT_FALSE(store.fastServerMode().claimFastServerModeApplicationPropertiesMutation(target("Other"), true));
  EXPECT_FALSE(store.fastServerMode().claimFastServerModeMutation(target("Other"), true, false));
  // The three refused claims left no request behind.
  EXPECT_EQ(store.fastServerMode().fastServerModePendingValues().size(), 1u);
}

// A store with the PolicyCenter project "/w/p" whose Fast Server Mode engine runs play `actions`.
struct ChangeFixture {
  // The members below are initialised before this body runs, so the harness is ready to use here.
  // The given variables are added to the harness's environment or replace entries of the same
  // name.
  explicit ChangeFixture(std::map<std::string, std::string> environment = {}) {
    auto dependencies = h.dependencies();
    for (auto& [name, value] : environment) dependencies.environment[name] = value;
    store = &h.make(std::move(dependencies));
  }
  StoreHarness h;
  // Points at the store made by the harness in this fixture; do not use it after the fixture is
  // gone.
  AppStore* store = nullptr;
  IdeDiscoveryEntry entry = testing::ide("p", "/w/p", "Server", {"Server"});
  // True when no trace of a running change is left: foreground slot, task, lifecycle execution,
  // updating ids of both kinds, and the claim on the project. The requested values are left out on
  // purpose, since a successful change keeps its request until discovery reports it.
  bool idle() const {
    return !store->foreground().isRunning() && !store->foreground().hasCurrentTask() &&
           !store->fastServerMode().fastServerModeLifecycleExecution() &&
           store->fastServerMode().fastServerModeUpdatingIDs().empty() &&
           store->fastServerMode().fastServerModeApplicationPropertiesUpdatingIDs().empty() &&
           !store->fastServerMode().isFastServerModeLifecycleMutationPending(entry);
  }
};

TEST(StoreFastServerMode, AChangeHoldsTheSlotAndKeepsTheRequestUntilDiscoveryReportsIt) {
  ChangeFixture f;
  auto& store = *f.store;
  // The delay keeps the run in flight while the checks right after the call are made. The padded
  // output shows that the store trims it, giving "applied".
  f.h.script("set-fast-server-mode-properties", {"sleep:200", "out:  applied \\n", "exit:0"});
  // Taken before the change, since starting one must move the revision forward for those who watch
  // it.
  const auto before = store.lifecycleActionProjectionRevision();
  store.fastServerMode().setFastServerModeApplicationPropertiesEnabled(true, f.entry, false);
  EXPECT_TRUE(store.foreground().isRunning());
  EXPECT_EQ(store.statusText(), "Updating Fast Server Mode properties");
  ASSERT_TRUE(store.fastServerMode().fastServerModeLifecycleExecution());
  EXPECT_EQ(store.fastServerMode().activeFastServerModeLifecycleMutation(), "/w/p");
  EXPECT_GT(store.lifecycleActionProjectionRevision(), before);
  EXPECT_TRUE(store.fastServerMode().isFastServerModeApplicationPropertiesUpdating(f.entry));
  // A second click while it runs is dropped.
  store.fastServerMode().setFastServerModeApplicationPropertiesEnabled(false, f.entry, false);
  ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
  // One call shows that the second click was dropped, not queued for after the first.
  EXPECT_EQ(f.h.calls("set-fast-server-mode-properties"), 1);
  EXPECT_EQ(f.h.arguments("set-fast-server-mode-properties", 1),
            (std::vector<std::string>{"set-fast-server-mode-properties", "--pretty", "--project-root", "/w/p",
                                      "--application-name", "Server", "--enabled", "on"}));
  EXPECT_EQ(store.statusText(), "Fast Server Mode properties enabled");
  EXPECT_EQ(store.output(), "applied");
  // The slot and the claim are released although the request is still held, so another change
  // could start now.
  EXPECT_TRUE(f.idle());
  EXPECT_TRUE(store.fastServerMode().isFastServerModeApplicationPropertiesEnabled(f.entry));  // until discovery says so
  EXPECT_TRUE(store.fastServerMode().fastServerModePendingValues().empty());
}

// One fixture goes through a plan, a failure, a switch-off, a switch-on and a missing Application
// in turn. Each step relies on the one before having released the claim, hence the repeated idle
// checks.
TEST(StoreFastServerMode, APlanFailureOrRefusalLeavesNoClaimOrRequest) {
  {
    // A plan of the full mode: pending while it runs, gone after; the properties are untouched.
    ChangeFixture f;
    auto& store = *f.store;
    f.h.script("set-fast-server-mode", {"sleep:200", "exit:0"});
    // The last argument asks for a plan: the status line says "Planning" and the engine gets
    // --dry-run as its final argument.
    store.fastServerMode().setFastServerModeEnabled(true, f.entry, true);
    EXPECT_EQ(store.statusText(), "Planning Fast Server Mode");
    EXPECT_TRUE(store.fastServerMode().fastServerModePendingValues().contains(target().id()));
    ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
    EXPECT_EQ(f.h.arguments("set-fast-server-mode", 1).back(), "--dry-run");
    EXPECT_EQ(store.statusText(), "Fast Server Mode plan completed");
    // Unlike a real change, a successful plan drops its request, because discovery will not report
    // a mode that was never applied.
    EXPECT_TRUE(store.fastServerMode().fastServerModePendingValues().empty());
    EXPECT_TRUE(store.fastServerMode().fastServerModeApplicationPropertiesPendingValues().empty());
    EXPECT_TRUE(f.idle());

    // The engine refuses: the alert of its standard error, the request dropped.
    f.h.script("set-fast-server-mode", {"err:recipe broken", "exit:4"});
    store.fastServerMode().setFastServerModeEnabled(false, f.entry, false);
    // The call returns before the engine has finished, so the outcome can only be checked once the
    // slot is free.
    ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
    EXPECT_EQ(store.statusText(), "Fast Server Mode failed");
    ASSERT_TRUE(store.serverActionSafetyAlert());
    EXPECT_EQ(store.serverActionSafetyAlert()->title, "Fast Server Mode failed");
    EXPECT_NE(store.output().find("recipe broken"), std::string::npos);
    EXPECT_TRUE(store.fastServerMode().fastServerModePendingValues().empty() &&
                store.fastServerMode().fastServerModeApplicationPropertiesPendingValues().empty());
    // A failed switch-off is not an opt-out; only one that succeeded is recorded.
    EXPECT_TRUE(store.fastServerMode().automaticFastServerModeManualOptOutTargets().empty());
    EXPECT_TRUE(f.idle());

    // A successful switch-off by hand records the opt-out; switching on forgets it.
    f.h.script("set-fast-server-mode", {"exit:0"});
    store.fastServerMode().setFastServerModeEnabled(false, f.entry, false);
    ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
    EXPECT_EQ(store.statusText(), "Fast Server Mode disabled");
    // The opt-out names the root together with the Application, not the whole project.
    EXPECT_EQ(store.fastServerMode().automaticFastServerModeManualOptOutTargets(), std::set{target()});
    // Runs on the same script, which exits with 0 for both directions.
    store.fastServerMode().setFastServerModeEnabled(true, f.entry, false);
    ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
    EXPECT_TRUE(store.fastServerMode().automaticFastServerModeManualOptOutTargets().empty());

    // An Application that is not selectable.
    store.fastServerMode().setFastServerModeEnabled(true, testing::ide("p", "/w/p", "Gone", {"Server"}), false);
    // "Gone" is not among the entry's Applications, so the change is refused within the call
    // itself and there is nothing to wait for.
    EXPECT_EQ(store.statusText(), "Application required");
    EXPECT_EQ(store.serverActionSafetyAlert()->message,
              "Choose a PolicyCenter Application before changing Fast Server Mode.");
    EXPECT_TRUE(f.idle());
  }
  {
    // Project mutation switched off for this process: refused, and the next change is accepted.
    ChangeFixture f(std::map<std::string, std::string>{{"VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS", "/w/p"}});
    auto& store = *f.store;
    store.fastServerMode().setFastServerModeEnabled(true, f.entry, false);
    ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
    EXPECT_EQ(store.statusText(), "Fast Server Mode failed");
    EXPECT_EQ(store.serverActionSafetyAlert()->message, "Project mutation is disabled for this Velmora process.");
    // The refusal comes before the engine is started; the failure status is the store's own.
    EXPECT_EQ(f.h.calls("set-fast-server-mode"), 0);
    EXPECT_TRUE(f.idle());
    EXPECT_TRUE(store.fastServerMode().fastServerModePendingValues().empty());
    // A claim left over from the refusal would make this one fail, since "/w/p" can be claimed
    // only once at a time.
    EXPECT_TRUE(store.fastServerMode().claimFastServerModeMutation(target(), true, false));
  }
}

TEST(StoreFastServerMode, TheAutomaticSwitchEmptiesTheQueueOrForgetsTheAttempts) {
  StoreHarness h;
  auto& store = h.make();
  // Automatic mode is on by default, so switching it off below is a real change.
  ASSERT_TRUE(store.fastServerMode().automaticallyAppliesFastServerMode());
  store.fastServerMode().setAutomaticallyAppliesFastServerMode(false);
  EXPECT_EQ(store.statusText(), "Automatic Fast Server Mode disabled");
  EXPECT_TRUE(store.fastServerMode().automaticFastServerModeQueue().empty());
  EXPECT_EQ(h.defaults->object("automaticallyAppliesFastServerMode"), UserDefaults::Value(false));
  // Cleared so that the repeated call can be seen to do nothing: setting the value it already has
  // must not write the status again.
  store.statusText.set("");
  store.fastServerMode().setAutomaticallyAppliesFastServerMode(false);
  EXPECT_EQ(store.statusText(), "");
  store.fastServerMode().setAutomaticallyAppliesFastServerMode(true);
  EXPECT_EQ(store.statusText(), "Checking Fast Server Mode");
  // Switching on starts with no attempted targets, so a project tried earlier can be considered
  // again.
  EXPECT_TRUE(store.fastServerMode().automaticFastServerModeAttemptedTargets().empty());
}

}  // namespace
}  // namespace velmora::mac
