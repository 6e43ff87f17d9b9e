// Database access checks: the exact engine call, the newest check alone deciding a scope, the 50 s
// life of an available answer, discovery's backend as the second witness, and the three gates.

#include <gtest/gtest.h>

#include "ide_config/database_access.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::StoreHarness;

// Builds a variant of a discovered entry for the checks. It works on a copy of the fields, so
// neither the argument nor the store's own entry changes. Application and environment stay as
// discovered, so two variants made with the same root address the same scope even when their
// backends differ. An empty root keeps the discovered one.
IdeDiscoveryEntry withDatabase(const IdeDiscoveryEntry& discovered, IdeDiscoveryDatabaseBackend backend,
                               std::optional<std::string> java = "/opt/jdk/bin/java", bool cleanup = true,
                               std::string root = "") {
  auto fields = discovered.fields();
  // The map holds the single key "local", so a lookup for another environment such as "prod" finds
  // no capability; the gate test depends on that.
  fields.databaseCapabilities = {{"local", IdeDiscoveryDatabaseCapability{backend, cleanup, true}}};
  IdeDiscoveryRuntimeMetadata runtime;
  runtime.jdk = IdeJDKRuntimeMetadata{};
  // The JDK record exists even when the path is empty, so this helper cannot produce an entry that
  // names no JDK at all.
  runtime.jdk->javaExecutablePath = std::move(java);
  fields.runtimeMetadata = runtime;
  if (!root.empty()) fields.projectRoot = std::move(root);
  return IdeDiscoveryEntry(fields);
}

// Composes the engine's answer by plain concatenation without escaping, so the arguments must not
// contain quotes or backslashes. Application and environment are fixed to "Server" and "local",
// which leaves root, backend and availability as the values a test can vary.
std::string accessReport(const std::string& backend, bool available = true, const std::string& root = "/w/p") {
  return R"({"schema_version":1,"project_root":")" + root +
         R"(","application_name":"Server","environment":"local","backend":")" + backend +
         R"(","available":)" + (available ? "true" : "false") + "}";
}

// Holds the harness and the entry it discovered. make() has to succeed before anything else is
// used, because phase() dereferences the store and `discovered` is an empty entry until then.
struct DatabaseAccessStore {
  StoreHarness h;
  IdeDiscoveryEntry discovered = IdeDiscoveryEntry(IdeDiscoveryEntry::Fields{});
  // Returns false when polling setup fails, so the calling test can stop with ASSERT_TRUE before
  // it touches the store.
  bool make() {
    testing::DiscoveryEntryJSON json;
    json.id = "p";
    json.root = "/w/p";
    json.environment = "local";
    if (!h.makePollingProject("/w/p", testing::discoveryEntryJSON(json))) return false;
    discovered = h.store->ideDiscoveryEntries().front();
    return true;
  }
  // An empty result means that the store has no answer for this entry, which differs from a check
  // that ended as unavailable. The whole entry is passed because the reading also depends on its
  // backend, not just on its root.
  std::optional<IDEDatabaseAccessPhase> phase(const IdeDiscoveryEntry& entry) const {
    const auto state = h.store->database().databaseAccessState(entry);
    return state ? std::optional(state->phase()) : std::nullopt;
  }
};

// Follows one scope along the fake clock: first answer, renewal after 30 s, expiry, then a check
// that starts from nothing. The steps build on each other, so moving one changes the age that
// later expectations assume.
TEST(StoreDatabaseAccess, ACheckRunsTheEngineOnceAndKeepsAFreshAnswerFor50Seconds) {
  DatabaseAccessStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  const auto entry = withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::sqlServer);
  s.h.answer("check-database-access", accessReport("sql_server"));
  // The padded path has to reach the engine trimmed, and a non-null task means that a check was
  // started.
  ASSERT_NE(store.database().refreshDatabaseAccess(entry, " /etc/velmora.toml "), nullptr);
  EXPECT_EQ(s.phase(entry), IDEDatabaseAccessPhase::checking);
  ASSERT_TRUE(s.h.runUntil([&] { return s.phase(entry) == IDEDatabaseAccessPhase::available; }));
  // The vectors are compared whole, so order counts too: "--config" comes before the subcommand
  // and the remaining options after it.
  EXPECT_EQ(s.h.arguments("check-database-access", 1),
            (std::vector<std::string>{"--config", "/etc/velmora.toml", "check-database-access", "--project-root", "/w/p",
                                      "--application-name", "Server", "--env", "local", "--java-path",
                                      "/opt/jdk/bin/java", "--pretty"}));
  EXPECT_EQ(store.database().databaseAccessState(entry)->backend(), IDEDatabaseAccessBackend::sqlServer);

  // 30 s on, a new check shows the live answer while it runs; 51 s on, it shows checking first.
  s.h.advance(30s);
  // The scripted delay keeps the second check in flight while the next expectations read the
  // state.
  s.h.script("check-database-access", {"sleep:300", "out:" + accessReport("sql_server"), "exit:0"});
  (void)store.database().refreshDatabaseAccess(entry, "");
  EXPECT_EQ(s.phase(entry), IDEDatabaseAccessPhase::available);
  EXPECT_TRUE(store.database().requireLiveDatabaseAccess(entry, "Generate SQL"));
  // The phase reads available both before and after the renewal, so the confirmation time is what
  // tells the new answer from the old one.
  const auto first = *store.database().databaseAccessState(entry)->confirmedAt();
  ASSERT_TRUE(s.h.runUntil([&] {
    const auto state = store.database().databaseAccessState(entry);
    return state && state->confirmedAt() > first;
  }));
  // Age counts from the renewal: 49 s is still live although roughly 79 s have passed since the
  // first answer, and 2 s more crosses the 50 s limit.
  s.h.advance(49s);
  EXPECT_TRUE(store.database().requireLiveDatabaseAccess(entry, "Generate SQL"));
  s.h.advance(2s);
  EXPECT_EQ(s.phase(entry), std::nullopt);  // aged out: reads as no answer
  EXPECT_FALSE(store.database().requireLiveDatabaseAccess(entry, "Generate SQL"));
  EXPECT_EQ(store.statusText(), "Database unavailable");
  ASSERT_TRUE(store.serverActionSafetyAlert().has_value());
  EXPECT_EQ(store.serverActionSafetyAlert()->message, "Generate SQL requires a current successful database connection check.");
  (void)store.database().refreshDatabaseAccess(entry, "");
  EXPECT_EQ(s.phase(entry), IDEDatabaseAccessPhase::checking);
  // Lets the check just started finish, so that the call count taken below already includes it.
  s.h.settle();
  // Without a configuration path nor an absolute JDK there is neither option.
  const auto relativeJava = withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::sqlServer, "bin/java");
  const auto calls = s.h.calls("check-database-access") + 1;
  (void)store.database().refreshDatabaseAccess(relativeJava, "");
  ASSERT_TRUE(s.h.runUntil([&] { return s.h.calls("check-database-access") == calls; }));
  s.h.settle();
  EXPECT_EQ(s.h.arguments("check-database-access", calls),
            (std::vector<std::string>{"check-database-access", "--project-root", "/w/p", "--application-name", "Server",
                                      "--env", "local", "--pretty"}));
}

TEST(StoreDatabaseAccess, RefusedReportsAndContradictedBackendsLeaveTheScopeUnavailable) {
  DatabaseAccessStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  // These three entries differ only in the backend that discovery reports; root, Application and
  // environment are equal.
  const auto sql = withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::sqlServer);
  const auto h2 = withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::h2File);
  const auto unsupported = withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::unsupported);
  // Each row changes one thing about the answer or the entry. The rows point to the local entries
  // above, which must outlive the loop.
  const struct {
    const char* name;
    std::vector<std::string> actions;
    const IdeDiscoveryEntry* entry;
  } cases[] = {
      {"not available", {"out:" + accessReport("sql_server", false), "exit:0"}, &sql},
      {"another project", {"out:" + accessReport("sql_server", true, "/w/q"), "exit:0"}, &sql},
      {"backend discovery contradicts", {"out:" + accessReport("h2_file"), "exit:0"}, &sql},
      {"unsupported in discovery", {"out:" + accessReport("sql_server"), "exit:0"}, &unsupported},
      {"undecodable", {"out:{", "exit:0"}, &sql},
      {"non-zero exit", {"err:database refused", "exit:1"}, &sql},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.h.script("check-database-access", c.actions);
    (void)store.database().refreshDatabaseAccess(*c.entry, "");
    ASSERT_TRUE(s.h.runUntil([&] { return s.phase(*c.entry) == IDEDatabaseAccessPhase::unavailable; }));
    EXPECT_FALSE(store.serverActionSafetyAlert().has_value());  // a failed check raises no alert
  }
  // An accepted H2 answer reads as none once discovery reports another backend for it.
  s.h.answer("check-database-access", accessReport("h2_file"));
  (void)store.database().refreshDatabaseAccess(h2, "");
  ASSERT_TRUE(s.h.runUntil([&] { return s.phase(h2) == IDEDatabaseAccessPhase::available; }));
  // The last table row left this scope unavailable. Reading none here, not unavailable, shows that
  // the H2 answer replaced that state and that the backend is compared when the state is read.
  EXPECT_EQ(s.phase(sql), std::nullopt);
}

// Covers the ways a check leaves no state behind: it never starts, it is invalidated while
// running, or its task is cancelled.
TEST(StoreDatabaseAccess, NothingRunsWithoutATargetAndInvalidationDropsChecksInFlight) {
  DatabaseAccessStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  const auto entry = withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::sqlServer);
  // No confirmed environment, or an Application that cannot be selected: no run, no state.
  auto noEnvironment = entry.fields();
  noEnvironment.applicationEnvironments.clear();
  noEnvironment.availableEnvironments.clear();
  EXPECT_EQ(store.database().refreshDatabaseAccess(IdeDiscoveryEntry(noEnvironment), ""), nullptr);
  auto unselectable = entry.fields();
  // Both fields get the same name, so the refusal does not come from a disagreement between them.
  unselectable.applicationName = "Other";
  unselectable.availableApplications = {"Other"};
  EXPECT_EQ(store.database().refreshDatabaseAccess(IdeDiscoveryEntry(unselectable), ""), nullptr);
  // Runs pending work first, so a start that was merely queued would show up in the zero count.
  s.h.settle();
  EXPECT_EQ(s.h.calls("check-database-access"), 0);

  // A neighbour whose root only begins with the same text keeps its answer.
  const auto neighbour = withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::sqlServer, "/opt/jdk/bin/java", true,
                                      "/w/p2");
  // The report has to name "/w/p2", since an answer for another root makes the scope unavailable.
  s.h.answer("check-database-access", accessReport("sql_server", true, "/w/p2"));
  (void)store.database().refreshDatabaseAccess(neighbour, "");
  ASSERT_TRUE(s.h.runUntil([&] { return s.phase(neighbour) == IDEDatabaseAccessPhase::available; }));
  s.h.script("check-database-access", {"sleep:300", "out:" + accessReport("sql_server"), "exit:0"});
  (void)store.database().refreshDatabaseAccess(entry, "");
  EXPECT_EQ(s.phase(entry), IDEDatabaseAccessPhase::checking);
  // Clears the state at once, while the delayed engine run is still going. The settle below gives
  // its late answer the chance to arrive, which must not bring the state back.
  store.database().invalidateDatabaseAccess(entry);
  EXPECT_EQ(s.phase(entry), std::nullopt);
  s.h.settle();
  EXPECT_EQ(s.phase(entry), std::nullopt);  // the check's answer was dropped
  // "/w/p" is a textual prefix of "/w/p2", so invalidating by prefix would have wiped this answer
  // as well.
  EXPECT_EQ(s.phase(neighbour), IDEDatabaseAccessPhase::available);

  // The page's cancelled check returns a checking scope to none.
  auto task = store.database().refreshDatabaseAccess(entry, "");
  ASSERT_NE(task, nullptr);
  // Cancelling counts as no answer, not as a failed check, so the scope ends without a state
  // instead of unavailable.
  task->cancel();
  s.h.settle();
  EXPECT_EQ(s.phase(entry), std::nullopt);
}

// The gates judge the entry they are given, and no engine check is run here. A refusal sets both
// the status line and an alert that opens with the action's name.
TEST(StoreDatabaseAccess, TheCapabilityGatesSayWhatIsMissing) {
  DatabaseAccessStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  const struct {
    const char* name;
    IdeDiscoveryEntry entry;
    std::string environment;
    bool passes;
    std::string message;
  } cases[] = {
      {"cleanup supported", withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::sqlServer), "LOCAL", true, ""},
      {"H2 without cleanup", withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::h2File, "/j", false), "local",
       false,
       "Run SQL requires a safe project-local H2 file with an empty password and no active lock. Refresh Projects "
       "after correcting the H2 configuration."},
      {"environment unknown", withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::sqlServer), "prod", false,
       "Run SQL is unavailable for the selected database environment. Refresh Projects if the database "
       "configuration changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An alert stays until it is replaced or cleared, so each row starts without one and the
    // outcome does not depend on row order.
    store.serverActionSafetyAlert.set(std::nullopt);
    // The first row passes "LOCAL" against the key "local", so letter case must not matter.
    EXPECT_EQ(store.database().requireCleanupSQLCapability(c.entry, c.environment, "Run SQL"), c.passes);
    if (c.passes) {
      EXPECT_FALSE(store.serverActionSafetyAlert().has_value());
      continue;
    }
    EXPECT_EQ(store.statusText(), "SQL unavailable");
    EXPECT_EQ(store.serverActionSafetyAlert()->message, c.message);
  }
  // The path is trimmed before it is judged: with its leading space it would not count as
  // absolute, yet it is accepted and returned without the padding.
  EXPECT_EQ(
      store.database().requireH2JavaExecutablePath(
          withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::h2File, " /opt/jdk/bin/java "), "Restore database"),
      "/opt/jdk/bin/java");
  // A relative path is refused, just as the access check leaves it out of its arguments.
  EXPECT_EQ(store.database().requireH2JavaExecutablePath(
                withDatabase(s.discovered, IdeDiscoveryDatabaseBackend::h2File, "bin/java"), "Restore database"),
            std::nullopt);
  EXPECT_EQ(store.statusText(), "H2 Java unavailable");
  EXPECT_EQ(store.serverActionSafetyAlert()->message,
            "Restore database needs the Java executable from the selected project JDK. Refresh Projects after the "
            "JDK is configured.");
  // A project that names no JDK at all is told that the Application's own JRE is not the project's.
  EXPECT_EQ(store.database().requireH2JavaExecutablePath(s.discovered, "Generate SQL"), std::nullopt);
  // Uses the discovered entry directly, because the helper would add a JDK record. Only the
  // distinguishing phrase is searched for, and the full message is printed on failure.
  EXPECT_NE(store.serverActionSafetyAlert()->message.find("The project names no JDK of its own"), std::string::npos)
      << store.serverActionSafetyAlert()->message;
}

}  // namespace
}  // namespace velmora::mac
