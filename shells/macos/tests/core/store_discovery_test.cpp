// IDE discovery on the manual actor with the fake engine: the cache bootstrap, the explicit and
// complete passes, remembered entries, truncated passes, retiring removed projects, and the
// enrichment loop.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::discoveryEntryJSON;
using testing::discoverySnapshotJSON;
using testing::StoreHarness;

// Compares whole arguments, so "/w/a" does not match "/w/a/sub" or an option that merely contains
// it.
bool has(const std::vector<std::string>& args, const std::string& item) {
  return std::find(args.begin(), args.end(), item) != args.end();
}

// Sorted, so comparisons do not depend on the order in which discovery listed the entries;
// duplicates are kept and would fail an equality check.
std::vector<std::string> roots(const std::vector<IdeDiscoveryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.projectRoot());
  std::sort(out.begin(), out.end());
  return out;
}

// Lies under the harness's own home directory. Tests write it to seed a cache and read it to see
// what the store committed.
std::filesystem::path cacheFile(const StoreHarness& h) {
  return h.home.path() / "Library/Application Support/Velmora/ide-discovery-cache.json";
}

// A store whose scans find nothing; discovery answers are the test's.
AppStore& discoveringStore(StoreHarness& h, AppStoreDependencies dependencies) {
  // An answer without a call number serves the calls that have no numbered one. These are set
  // before the store is made, so no scan can start unanswered.
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  return h.make(std::move(dependencies));
}

// The three passes are told apart by call number: 1 reads the cache only, 2 looks at the explicit
// root, 3 lists the whole membership. A change that adds or drops a pass shifts these numbers and
// the argument checks with them.
TEST(IDEDiscovery, BootstrapThenExplicitThenCompletePassCommitsTheCache) {
  StoreHarness h;
  h.answer("discover-ides", discoverySnapshotJSON({}), 1);
  // The false marks the snapshot as not complete, so an empty explicit pass cannot be taken as
  // proof that no projects exist.
  h.answer("discover-ides", discoverySnapshotJSON({}, false), 2);
  const auto complete = discoverySnapshotJSON({discoveryEntryJSON("a", "/w/a"), discoveryEntryJSON("b", "/w/b")}, true);
  h.answer("discover-ides", complete, 3);
  // Passes after the third get the same two projects, so a later refresh during settling cannot
  // alter what is checked below.
  h.answer("discover-ides", complete);
  auto& store = discoveringStore(h, h.dependencies());
  store.startProcessPolling("/w/p", "Server");
  // Calls 1 and 2 return nothing, so two entries can only come from the complete pass. Settling
  // afterwards lets the follow-up work finish before the cache, the defaults and the hooks are
  // read.
  ASSERT_TRUE(h.runUntilAdvancing([&] { return store.ideDiscoveryEntries().size() == 2; }));
  h.settle();

  const auto bootstrap = h.arguments("discover-ides", 1);
  EXPECT_TRUE(has(bootstrap, "--cache-only"));
  EXPECT_FALSE(has(bootstrap, "--membership-only"));
  const auto explicitPass = h.arguments("discover-ides", 2);
  // The root comes from startProcessPolling, not from the cache, which was empty here.
  EXPECT_TRUE(has(explicitPass, "--explicit-roots-only") && has(explicitPass, "/w/p") &&
              has(explicitPass, "--prefer-cached-disk-usage"));
  const auto completePass = h.arguments("discover-ides", 3);
  EXPECT_TRUE(has(completePass, "--membership-only"));
  EXPECT_FALSE(has(completePass, "--explicit-roots-only"));

  EXPECT_EQ(testing::readFile(cacheFile(h)), complete + "\n");  // the engine's bytes exactly
  EXPECT_EQ(store.discovery().knownIDEEntryIDs(), (std::set<std::string>{"a", "b"}));
  // The ids are stored as a list of strings, so the order matters in this comparison, unlike in
  // the set above.
  EXPECT_EQ(h.defaults->object("knownIDEEntryIDs"), UserDefaults::Value(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store.idePreferences().idePowerSaveModes().at("a"), "on");  // new IDEs get the automatic defaults
  EXPECT_EQ(store.idePreferences().ideNotificationDelivery().at("a"), "on");
  // Detailed messages get no automatic entry: the id must be absent, not present with an "off"
  // value.
  EXPECT_FALSE(store.idePreferences().ideDetailedMessages().contains("a"));
  EXPECT_EQ(store.validatedProjectRoots(), (std::set<std::string>{"/w/a", "/w/b"}));
  EXPECT_TRUE(store.discovery().completeLocalMembershipAuthorityGeneration());
  EXPECT_FALSE(store.processScanError());
  // 18.107 step 17: the hand-off order.
  const std::vector<std::string> handOff{"scheduleLightweightIDEReconciliation", "scheduleBuildAcceleratorReconciliation"};
  // Only the named hooks are kept, in the order they were recorded. Later passes may record them
  // again, so just the first two are compared.
  const auto recorded = h.hooksAmong(handOff);
  // Must be an assertion that stops the test: with fewer than two records, the iterator sum below
  // would run past the end.
  ASSERT_GE(recorded.size(), handOff.size());
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.begin() + static_cast<long>(handOff.size())), handOff);
  EXPECT_TRUE(h.hooked("scheduleLightweightIDEInspections"));
}

// The cached project "a" is visible before any pass runs, then gives way to "b" once a complete
// pass has answered.
TEST(IDEDiscovery, RememberedEntriesShowUntilACompletePassHoldsAuthority) {
  StoreHarness h;
  const auto cached = discoverySnapshotJSON({discoveryEntryJSON("a", "/w/a")});
  // Written before the store is made, because the remembered entries are checked straight after
  // construction, with no polling started.
  testing::writeFile(cacheFile(h), cached);
  h.answer("discover-ides", cached, 1);
  // Every call after the bootstrap reports only "b". If remembered entries were merged with
  // discovered ones, "a" would still show at the end.
  h.answer("discover-ides", discoverySnapshotJSON({discoveryEntryJSON("b", "/w/b")}));
  auto& store = discoveringStore(h, h.dependencies());
  ASSERT_EQ(roots(store.rememberedIDEDiscoveryEntries()), std::vector<std::string>{"/w/a"});
  EXPECT_EQ(roots(store.discovery().overviewPresentationIDEs()), std::vector<std::string>{"/w/a"});
  store.startProcessPolling("", "");
  ASSERT_TRUE(h.runUntilAdvancing([&] { return store.rememberedIDEDiscoveryEntries().empty(); }));
  EXPECT_EQ(roots(store.discovery().overviewPresentationIDEs()), std::vector<std::string>{"/w/b"});
  EXPECT_TRUE(has(h.arguments("discover-ides", 2), "/w/a"));  // the cached root was looked at explicitly
}

TEST(IDEDiscovery, RememberedEntriesAreNotReadWhenTheHostSaysSo) {
  // Each variant blocks the restore in a different way: 0 through the argument to dependencies(),
  // 1 through the dependency flag, 2 through the Xcode previews environment variable. Any one must
  // be enough, even though the cache file holds an entry.
  for (int variant = 0; variant < 3; ++variant) {
    StoreHarness h;
    testing::writeFile(cacheFile(h), discoverySnapshotJSON({discoveryEntryJSON("a", "/w/a")}));
    auto dependencies = h.dependencies(variant != 0);
    if (variant == 1) dependencies.restoresRememberedIDEDiscoveryEntries = false;
    if (variant == 2) dependencies.environment["XCODE_RUNNING_FOR_PREVIEWS"] = "1";
    EXPECT_TRUE(h.make(dependencies).rememberedIDEDiscoveryEntries().empty()) << variant;
  }
}

TEST(IDEDiscovery, TruncatedPassesAddMembersButNeitherAuthorityNorTheCache) {
  StoreHarness h;
  h.answer("discover-ides", discoverySnapshotJSON({}), 1);
  // Unnumbered, so every pass after the bootstrap is truncated and no complete one can grant
  // authority later in the test.
  h.answer("discover-ides", discoverySnapshotJSON({discoveryEntryJSON("a", "/w/a")}, false));
  auto& store = discoveringStore(h, h.dependencies());
  store.startProcessPolling("", "");
  ASSERT_TRUE(h.runUntilAdvancing([&] { return store.ideDiscoveryEntries().size() == 1; }));
  // The checks below are for things that must not happen; without settling they could pass merely
  // because the work had not run yet.
  h.settle();
  EXPECT_FALSE(store.discovery().completeLocalMembershipAuthorityGeneration());
  EXPECT_FALSE(std::filesystem::exists(cacheFile(h)));
  EXPECT_EQ(store.validatedProjectRoots(), std::set<std::string>{"/w/a"});
}

TEST(IDEDiscovery, RemovedProjectsAreRetiredWithTheirSettings) {
  StoreHarness h;
  // Keyed by entry id. The entries below use their root as id, so these names belong to them. Set
  // before the store is made so that it starts with both.
  h.defaults->set("customIDEDisplayNames",
                  UserDefaults::Dictionary{{"/w/b", std::string("Beta")}, {"/w/a", std::string("Alpha")}});
  h.answer("discover-ides", discoverySnapshotJSON({}), 1);
  h.answer("discover-ides",
           discoverySnapshotJSON({discoveryEntryJSON("/w/a", "/w/a"), discoveryEntryJSON("/w/b", "/w/b")}), 2);
  h.answer("discover-ides", discoverySnapshotJSON({discoveryEntryJSON("/w/a", "/w/a")}));
  auto& store = discoveringStore(h, h.dependencies());
  store.startProcessPolling("", "");
  ASSERT_TRUE(h.runUntilAdvancing([&] { return store.ideDiscoveryEntries().size() == 2; }));
  // Brings round another pass; from call 3 on, "/w/b" is no longer reported by a snapshot that is
  // complete.
  h.advance(30s);
  ASSERT_TRUE(h.runUntilAdvancing([&] { return store.ideDiscoveryEntries().size() == 1; }));
  // Only the removed project's name goes. Losing "Alpha" as well would mean that retirement
  // cleared the whole setting.
  EXPECT_EQ(store.idePreferences().customIDEDisplayNames(), (std::map<std::string, std::string>{{"/w/a", "Alpha"}}));
  EXPECT_EQ(store.discovery().knownIDEEntryIDs(), std::set<std::string>{"/w/a"});
  EXPECT_EQ(store.validatedProjectRoots(), std::set<std::string>{"/w/a"});
  // Retired with evidence, so not queued for another explicit look.
  EXPECT_TRUE(store.discovery().ideMembershipCoordinator().pendingExplicitRootsInOrder().empty());
}

// A store whose first complete pass finds one project without disk usage ("/w/a"), which every
// later discovery answers with its disk usage.
AppStore& storeFindingOneBareProject(StoreHarness& h, bool h2RestoreOnly) {
  testing::DiscoveryEntryJSON bare;
  bare.id = "a";
  bare.root = "/w/a";
  bare.diskUsage = false;
  bare.h2RestoreOnly = h2RestoreOnly;
  // Copied after the other fields are set, so the two answers differ in disk usage alone;
  // h2RestoreOnly keeps its value in the enriched one.
  auto enriched = bare;
  enriched.diskUsage = true;
  h.answer("discover-ides", discoverySnapshotJSON({}), 1);
  h.answer("discover-ides", discoverySnapshotJSON({discoveryEntryJSON(bare)}), 2);
  h.answer("discover-ides", discoverySnapshotJSON({discoveryEntryJSON(enriched)}));
  return discoveringStore(h, h.dependencies());
}

TEST(IDEEnrichment, MeasuresDiskUsageExactlyAndBacksOffCapabilities) {
  StoreHarness h;
  auto& store = storeFindingOneBareProject(h, true);
  store.startProcessPolling("", "");
  ASSERT_TRUE(h.runUntilAdvancing([&] { return store.ideDiscoveryEntries().size() == 1; }));
  h.settle();
  // With no explicit root there are just the bootstrap and the complete pass, which makes call 3
  // the enrichment.
  ASSERT_EQ(h.calls("discover-ides"), 2);
  h.advance(5s);
  // Waits without advancing the clock, so the call has to be due from the 5 s step alone.
  ASSERT_TRUE(h.runUntil([&] { return h.calls("discover-ides") == 3; }));
  ASSERT_TRUE(h.runUntil([&] { return store.ideDiscoveryEntries().at(0).fields().diskUsage.has_value(); }));
  const auto enrichment = h.arguments("discover-ides", 3);
  EXPECT_TRUE(has(enrichment, "/w/a"));
  // An exact measurement must not accept cached disk usage, and a membership-only pass would not
  // measure at all.
  EXPECT_FALSE(has(enrichment, "--membership-only") || has(enrichment, "--prefer-cached-disk-usage"));
  EXPECT_TRUE(store.discovery().ideDiskUsageRefreshSchedule().lastSuccessfulExactRefreshAt);
  EXPECT_EQ(store.discovery().ideDatabaseCapabilityRefreshSchedule().attemptCount("/w/a"), 1);
  // Nothing is due until the capability back-off of 30 s has passed (the 30 s grid comes first).
  for (int i = 0; i < 4; ++i) {
    h.advance(5s);
    h.settle();
  }
  // Four steps make 20 s since the enrichment, still inside the 30 s back-off. Settling after each
  // step gives the loop a chance to run at every interval.
  EXPECT_EQ(h.calls("discover-ides"), 3);
  for (int i = 0; i < 2; ++i) {
    h.advance(5s);
    h.settle();
  }
  bool capabilityRetry = false;
  // The last two steps reach 30 s, where a periodic membership pass can run as well. The retry may
  // therefore be any call from 4 on and is recognised by its arguments: it names the root and,
  // with disk usage already measured, prefers the cached figure.
  for (int call = 4; call <= h.calls("discover-ides"); ++call) {
    const auto args = h.arguments("discover-ides", call);
    if (!has(args, "--membership-only") && has(args, "--prefer-cached-disk-usage") && has(args, "/w/a"))
      capabilityRetry = true;
  }
  EXPECT_TRUE(capabilityRetry);
}

TEST(IDEEnrichment, TheFirstCommittedMembershipIsEnrichedWithoutWaitingForTheInterval) {
  // A first launch: no discovery cache, the first complete pass finds the project, and the loop's
  // first pass came too early to see it.
  StoreHarness h;
  auto& store = storeFindingOneBareProject(h, false);
  const auto launched = h.actor.now();
  store.startProcessPolling("", "");
  ASSERT_TRUE(h.runUntilAdvancing(
      [&] { return !store.ideDiscoveryEntries().empty() && store.ideDiscoveryEntries().at(0).fields().diskUsage; },
      100ms, 60));
  // Far below the loop's 5 s interval, so the enrichment must have followed from the commit and
  // not from the next regular tick.
  EXPECT_LE(h.actor.now() - launched, 1500ms);
  // Bootstrap, complete pass, enrichment: the early loop pass made no engine call of its own.
  EXPECT_EQ(h.calls("discover-ides"), 3);
  EXPECT_FALSE(has(h.arguments("discover-ides", 3), "--membership-only"));

  // Once enriched, the loop keeps its 5 s interval: nothing more runs in the next 4.9 s.
  h.advance(4900ms);
  h.settle();
  EXPECT_EQ(h.calls("discover-ides"), 3);
}

}  // namespace
}  // namespace velmora::mac
