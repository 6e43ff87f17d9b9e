// The Application settings of an IDE entry: the environment choice written by the engine with its
// save gate, the reconciliation of remembered choices after discovery, and the login writers.

#include <gtest/gtest.h>

#include <filesystem>

#include "ide_config/scope_keys.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::StoreHarness;

// The entry offers Dev and UAT, and Server is set to Dev. A choice of UAT is therefore a real
// change, while Prod is not on offer.
IdeDiscoveryEntry environmentsEntry(std::vector<std::string> applications = {"Server", "Other"}) {
  auto fields = testing::ide("p", "/w/p", "Server", std::move(applications)).fields();
  fields.availableEnvironments = {"Dev", "UAT"};
  fields.applicationEnvironments = {{"Server", "Dev"}};
  return IdeDiscoveryEntry(fields);
}

TEST(StoreIDESettings, AnEnvironmentChoiceIsWrittenOnceAndGatesTheEntryWhileItRuns) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = environmentsEntry();
  // The blanks around the printed text are there on purpose: the output shown later is trimmed to
  // "env set".
  h.script("set-application-environment", {"sleep:300", "out:  env set \\n", "exit:0"});
  // The typed name is trimmed and matched without regard to letter case, then replaced by the
  // entry's own spelling. So " uat " reaches the engine, the stored choice and the defaults as
  // "UAT".
  store.ideEngineSettings().setSelectedEnvironmentName(" uat ", entry, "");
  EXPECT_EQ(store.statusText(), "Saving environment");
  EXPECT_TRUE(store.ideEngineSettings().isEnvironmentSavePending(entry));
  // While it runs: a second choice is ignored, the Application and server actions wait.
  store.ideEngineSettings().setSelectedEnvironmentName("Dev", entry, "");
  store.idePreferences().setSelectedApplicationName("Other", entry);
  EXPECT_EQ(store.statusText(), "Wait for environment save");
  // Returns true and raises the alert while the save runs. After the save has ended the same call
  // returns false and lets server actions through.
  EXPECT_TRUE(store.ideEngineSettings().blockPendingEnvironmentSave(entry));
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Environment save in progress");
  ASSERT_TRUE(h.runUntil([&] { return !store.ideEngineSettings().isEnvironmentSavePending(entry); }));
  EXPECT_EQ(h.calls("set-application-environment"), 1);
  EXPECT_EQ(h.arguments("set-application-environment", 1),
            (std::vector<std::string>{"set-application-environment", "--project-root", "/w/p", "--application-name",
                                      "Server", "--env", "UAT"}));
  // The key is built from three parts, so two Applications of one project can remember different
  // environments.
  const auto key = *IDEEnvironmentPreference::key("p", "/w/p", "Server");
  EXPECT_EQ(store.idePreferences().selectedIDEEnvironments(), (std::map<std::string, std::string>{{key, "UAT"}}));
  // The choice is written to the user defaults as well as kept in memory, under the same key, so
  // that it outlives the store.
  EXPECT_EQ(h.defaults->object("selectedIDEEnvironments"),
            UserDefaults::Value(UserDefaults::Dictionary{{key, std::string("UAT")}}));
  EXPECT_EQ(store.statusText(), "Environment saved");
  EXPECT_EQ(store.output(), "env set");
  EXPECT_EQ(store.idePreferences().selectedEnvironmentOverride(entry), "UAT");
  EXPECT_FALSE(store.ideEngineSettings().blockPendingEnvironmentSave(entry));
  // The confirmed environment again, in other letter case; one the entry does not offer.
  store.ideEngineSettings().setSelectedEnvironmentName("uat", entry, "");
  store.ideEngineSettings().setSelectedEnvironmentName("Prod", entry, "");
  // Both calls above must end without a second engine run: "uat" equals the confirmed UAT, and
  // Prod is not among the entry's environments.
  h.settle();
  EXPECT_EQ(h.calls("set-application-environment"), 1);
}

TEST(StoreIDESettings, AFailedEnvironmentWriteKeepsTheChoiceAndFreesTheKey) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = environmentsEntry();
  h.script("set-application-environment", {"err:run configuration is read-only", "exit:3"});
  // The configuration path is the last argument. A non-blank one puts "--config" ahead of the
  // subcommand, while with an empty one, as in the test above, the list starts with the
  // subcommand.
  store.ideEngineSettings().setSelectedEnvironmentName("UAT", entry, " /etc/velmora.toml ");
  ASSERT_TRUE(h.runUntil([&] { return !store.ideEngineSettings().isEnvironmentSavePending(entry); }));
  EXPECT_EQ(h.arguments("set-application-environment", 1).front(), "--config");
  EXPECT_EQ(store.statusText(), "Environment save failed");
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Environment save failed");
  EXPECT_NE(store.output().find("read-only"), std::string::npos);
  // The choice is stored only after the engine has succeeded, so a failed write leaves nothing
  // that would claim UAT was set.
  EXPECT_TRUE(store.idePreferences().selectedIDEEnvironments().empty());
}

TEST(StoreIDESettings, DiscoveryDropsChoicesTheEntryNoLongerOffers) {
  StoreHarness h;
  auto& store = h.make();
  // With Server as the only Application, anything remembered for another one of this project is
  // out of date.
  const auto entry = environmentsEntry({"Server"});
  const auto serverKey = *IDEEnvironmentPreference::key("p", "/w/p", "Server");
  const auto goneKey = *IDEEnvironmentPreference::key("p", "/w/p", "Gone");
  const auto elsewhere = *IDEEnvironmentPreference::key("q", "/w/q", "Server");
  // Three kinds of remembered choice: the earlier format under the bare key "p", one for an
  // Application that is gone, and one of a project that is not in the discovered list.
  store.idePreferences().selectedIDEEnvironments.set({{"p", "uat"}, {goneKey, "Dev"}, {elsewhere, "Dev"}});
  store.setIdeDiscoveryEntries({entry});
  // Reconciling looks only at the entries the store holds, so they have to be set first. A project
  // absent from them is left alone, since its absence does not show that the choice is invalid.
  store.idePreferences().reconcileIDEEnvironmentSelections();
  // The earlier-format value moved to the preferred Application's key, in the offered spelling; a
  // key of an Application the entry no longer has is gone; another project's stays.
  EXPECT_EQ(store.idePreferences().selectedIDEEnvironments(),
            (std::map<std::string, std::string>{{serverKey, "UAT"}, {elsewhere, "Dev"}}));

  // An Application the entry no longer offers is forgotten with its earlier-format environment,
  // and the readiness of the Application now preferred is invalidated.
  store.idePreferences().selectedIDEApplications.set({{"p", "Gone"}});
  store.idePreferences().selectedIDEEnvironments.set({{"p", "uat"}});
  store.idePreferences().reconcileIDEApplicationSelections();
  EXPECT_TRUE(store.idePreferences().selectedIDEApplications().empty());
  EXPECT_TRUE(store.idePreferences().selectedIDEEnvironments().empty());
  // The invalidation runs through the engine in the background, so its call has to be waited for
  // and is not there when the reconciliation returns.
  ASSERT_TRUE(h.runUntil([&] { return h.calls("invalidate-server-readiness") == 1; }));
  EXPECT_EQ(h.arguments("invalidate-server-readiness", 1).back(), "Server");

  // During an environment save the entry keeps its Application.
  store.idePreferences().selectedIDEApplications.set({{"p", "Gone"}});
  h.script("set-application-environment", {"sleep:300", "exit:0"});
  store.ideEngineSettings().setSelectedEnvironmentName("UAT", entry, "");
  // Without a save under way, the next step would forget "Gone" as it did above, so this is
  // asserted before the reconciliation is tried.
  ASSERT_TRUE(store.ideEngineSettings().isEnvironmentSavePending(entry));
  store.idePreferences().reconcileIDEApplicationSelections();
  // The running save was started for the entry's Application, and changing that choice under it
  // would leave its result belonging to another one.
  EXPECT_EQ(store.idePreferences().selectedIDEApplications(), (std::map<std::string, std::string>{{"p", "Gone"}}));
  ASSERT_TRUE(h.runUntil([&] { return !store.ideEngineSettings().isEnvironmentSavePending(entry); }));
}

TEST(StoreIDESettings, LoginEditsAreStoredAndNeverReachAnArgumentList) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = environmentsEntry();
  // Readiness is tracked by this scope key, while login names and password accounts are stored
  // under "p". The two must not be mixed up when checking what is pending.
  const auto scope = AppStore::configurationScopeKey(entry);
  // The default user name, or blanks, store nothing and invalidate nothing.
  store.ideLogin().setLoginUsername(" su ", entry);
  store.ideLogin().setLoginUsername("  ", entry);
  EXPECT_TRUE(store.ideLogin().ideLoginUsernames().empty());
  EXPECT_TRUE(store.serverLifecycle().readinessInvalidationPendingScopes().empty());
  store.ideLogin().setLoginUsername(" ann ", entry);
  EXPECT_EQ(store.ideLogin().ideLoginUsernames(), (std::map<std::string, std::string>{{"p", "ann"}}));
  EXPECT_EQ(store.ideLogin().loginUsername(entry), "ann");
  EXPECT_TRUE(store.serverLifecycle().readinessInvalidationPendingScopes().contains(scope));
  // Waits until the invalidation of this edit has ended, so the checks after the next edit do not
  // see a scope left pending by this one.
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().readinessInvalidationPendingScopes().empty(); }));

  // A password keeps its blanks; the account list is persisted, the password never.
  store.ideLogin().setLoginPassword(" s3cret ", entry);
  EXPECT_EQ(store.ideLogin().loginPassword(entry), " s3cret ");
  EXPECT_EQ(store.ideLogin().ideLoginPasswordAccounts(), (std::set<std::string>{"p"}));
  EXPECT_EQ(h.defaults->object("ideLoginPasswordAccounts"), UserDefaults::Value(std::vector<std::string>{"p"}));
  // The login configuration counts as ready once the invalidation caused by the new password is
  // finished, hence the wait before the check.
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().readinessInvalidationPendingScopes().empty(); }));
  EXPECT_TRUE(store.ideLogin().isLoginConfigurationReady(entry));
  // Clearing it brings the default back.
  store.ideLogin().setLoginPassword("", entry);
  EXPECT_EQ(store.ideLogin().loginPassword(entry), "qj");
  // An account is listed only while it has a password of its own. Falling back to the default
  // takes it off the list again.
  EXPECT_TRUE(store.ideLogin().ideLoginPasswordAccounts().empty());
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().readinessInvalidationPendingScopes().empty(); }));
  const int calls = h.calls("invalidate-server-readiness");
  // The loop below would pass without checking anything if there had been no calls, so at least
  // one is required.
  ASSERT_GT(calls, 0);
  for (int call = 1; call <= calls; ++call)
    for (const auto& argument : h.arguments("invalidate-server-readiness", call))
      EXPECT_EQ(argument.find("s3cret"), std::string::npos);
}

TEST(StoreIDESettings, PasswordsLiveInOwnerOnlyCredentialFilesAndAFailedWriteBlocksServerActions) {
  StoreHarness h;
  // Makes a fresh credential store over the same home folder each time. The one used for reading
  // back shares no memory with the one that wrote, so a match must come from the file.
  const auto credentials = [&] {
    return std::make_shared<LoginProbeCredentialStore>(LoginProbeCredentialStore::defaultService,
                                                       LoginProbeCredentialStore::Mode::keychain, h.home.path().string());
  };
  auto dependencies = h.dependencies();
  // The replacement has to be in place before the store is made, since the dependencies are moved
  // into it.
  dependencies.loginProbeCredentialStore = credentials();
  auto& store = h.make(std::move(dependencies));
  const auto entry = environmentsEntry();
  store.ideLogin().setLoginPassword("s3cret", entry);
  const auto folder = h.home.path() / "Library/Keychains/Velmora";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  // Takes the first folder found, and below it the first file, which works because a single
  // password has been saved in a fresh home.
  const auto serviceFolder = std::filesystem::directory_iterator(folder)->path();
  // The folder is open to its owner only, with full rights, and the file inside to its owner for
  // reading and writing.
  EXPECT_EQ(std::filesystem::status(serviceFolder).permissions(), std::filesystem::perms::owner_all);
  const auto item = std::filesystem::directory_iterator(serviceFolder)->path();
  EXPECT_EQ(std::filesystem::status(item).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(testing::readFile(item), "s3cret");
  // A second store reads it back through the account list.
  EXPECT_EQ(IDELoginSettingsController::loadIDELoginPasswords(
                IDELoginSettingsController::loadIDELoginPasswordAccounts(*h.defaults), *credentials()),
            (std::map<std::string, std::string>{{"p", "s3cret"}}));

  // The item is a link now: the write is refused, the old password kept, server actions blocked.
  std::filesystem::remove(item);
  // A link at the item's path makes the write fail, so the failure path can be reached without
  // changing any permissions.
  std::filesystem::create_symlink("/dev/null", item);
  store.ideLogin().setLoginPassword("other", entry);
  EXPECT_EQ(store.statusText(), "Login password not saved");
  // The value in memory changes only with a successful write. Otherwise the store would go on with
  // "other" although it was not saved.
  EXPECT_EQ(store.ideLogin().loginPassword(entry), "s3cret");
  EXPECT_TRUE(store.ideLogin().loginCredentialSaveFailedScopes().contains(AppStore::configurationScopeKey(entry)));
  // The failed scope stays blocked until a later save succeeds, because a server started now would
  // not use the password the user last typed.
  EXPECT_TRUE(store.serverLifecycle().blockUnavailableLoginPassword(entry));
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Login password not saved");
  std::filesystem::remove(item);
  // Repeating the same edit is enough to recover: the write succeeds and takes the scope off the
  // failed list.
  store.ideLogin().setLoginPassword("other", entry);
  EXPECT_TRUE(store.ideLogin().loginCredentialSaveFailedScopes().empty());
  EXPECT_EQ(testing::readFile(item), "other");
  store.ideLogin().setLoginPassword("", entry);
  // An empty password deletes the file instead of leaving an empty one, so nothing is left to be
  // read back as a stored password.
  EXPECT_FALSE(std::filesystem::exists(item));
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().readinessInvalidationPendingScopes().empty(); }));
}

}  // namespace
}  // namespace velmora::mac
