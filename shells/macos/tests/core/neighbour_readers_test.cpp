// The stored readers and small rules the store builds on: project mutation policies, per-project
// switches, the stored switches of the IDE settings, instance titles, confirmed absences, trusted
// peers, the one-time import of the earlier app's data, cancel markers and the Projects page's path
// routers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "account_devices/account_device_records.hpp"
#include "ide_config/stored_switches.hpp"
#include "projects_page/action_routers.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "store/legacy_data_migration.hpp"
#include "store/mutation_policies.hpp"
#include "support/cancel_markers.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks readers and rules that take stored or outside input and must give a definite answer to
// bad input too: a default, an empty result or a refusal. State lives in a temporary folder, where
// a JSON file backs the UserDefaults object and the marker, cache and log files lie beside it. A
// typical check stores a raw value, sometimes of the wrong type, loads it and compares the
// normalized result; saving is checked through the stored bytes. The routers take their system
// calls as functions, so a list of recorded calls stands in for the desktop.
UserDefaults defaultsIn(const TempDir& dir) { return UserDefaults(dir.path() / "defaults.json"); }

TEST(AppStorePolicies, TestRuntimesAndExcludedRoots) {
  namespace Live = AppStoreLiveWorkspaceOperationPolicy;
  EXPECT_TRUE(Live::allowsLiveWorkspaceOperations({}, "VelmoraMac", false));
  EXPECT_FALSE(Live::allowsLiveWorkspaceOperations({}, "VelmoraMac", true));
  EXPECT_FALSE(Live::allowsLiveWorkspaceOperations({}, "Runner.XCTest", false));
  EXPECT_FALSE(Live::allowsLiveWorkspaceOperations({}, "VelmoraPackageTests", false));
  // The variable is set but empty, so its presence alone is enough to refuse.
  EXPECT_FALSE(Live::allowsLiveWorkspaceOperations({{"XCTestBundlePath", ""}}, "VelmoraMac", false));

  namespace Policy = AppStoreAutomaticProjectMutationPolicy;
  const auto key = std::string(Policy::environmentKey);
  EXPECT_EQ(Policy::exclusions({}), Policy::Exclusions::none());
  const auto two = Policy::exclusions({{key, "/w/a;/w/b/\n"}});
  // Roots are separated by semicolons, and the line break and closing slash around /w/b are
  // removed before it becomes a key.
  EXPECT_EQ(two.rootKeys, (std::set<std::string>{"/w/a", "/w/b"}));
  std::string many;
  for (int i = 0; i < 129; ++i) many += "/w/" + std::to_string(i) + ";";
  // Removes the last semicolon. A trailing one is invalid by itself, as "/w/a;" below shows, and
  // would hide that 129 roots are too many.
  many.pop_back();
  // One bad piece makes the whole value invalid; the good /w/a in the first is not kept. The long
  // path has 4097 characters with its slash, and the last value holds a tab inside a path.
  for (const auto& bad : {std::string("/w/a;"), std::string("relative"), std::string("   "), many,
                          "/" + std::string(4096, 'a'), std::string("/w/a\tb")})
    EXPECT_EQ(Policy::exclusions({{key, bad}}), Policy::Exclusions::invalid()) << bad.substr(0, 20);
  std::string full;
  // Builds a value of exactly 32768 bytes that breaks no other limit. A root has 3992 characters,
  // below the path limit, and nine of them with their semicolons pass the length before resize()
  // cuts the ninth short. One byte more is then refused for its length alone.
  for (int i = 0; full.size() < 32768; ++i)
    full += (full.empty() ? "/" : ";/") + std::to_string(i) + std::string(3990, 'a');
  full.resize(32768);
  // A cut that fell on a semicolon would leave an empty last root, which is invalid for another
  // reason.
  if (full.back() == ';') full.back() = 'a';
  ASSERT_EQ(full.size(), 32768u);
  EXPECT_FALSE(Policy::exclusions({{key, full}}).blocksAllAutomaticMutations);
  EXPECT_TRUE(Policy::exclusions({{key, full + "c"}}).blocksAllAutomaticMutations);
}

TEST(ProjectSwitchPreferences, ReadersAndOverrideRules) {
  TempDir dir;
  auto defaults = defaultsIn(dir);
  EXPECT_TRUE(LightweightIDEPreference.loadDefault(defaults));
  // Words are read without regard to case or surrounding spaces.
  defaults.set("usesLightweightIDEByDefault.v1", "Off ");
  EXPECT_FALSE(LightweightIDEPreference.loadDefault(defaults));
  defaults.set("usesLightweightIDEByDefault.v1", "DISABLED");
  EXPECT_FALSE(LightweightIDEPreference.loadDefault(defaults));
  defaults.set("usesBuildAcceleratorByDefault.v1", UserDefaults::Value(std::int64_t{2}));
  EXPECT_TRUE(BuildAcceleratorPreference.loadDefault(defaults));
  // Two of the four entries survive. /w/p/ loses its slash and "yes" becomes "on", and the boolean
  // false becomes "off". The blank root and the unreadable "maybe" are dropped without spoiling
  // the rest.
  defaults.set(
      "lightweightIDEProjectOverrides.v1",
      UserDefaults::Dictionary{
          {"/w/p/", std::string("yes")}, {"  ", std::string("on")}, {"/w/q", std::string("maybe")}, {"/w/r", false}});
  EXPECT_EQ(LightweightIDEPreference.loadProjectOverrides(defaults),
            (std::map<std::string, std::string>{{"/w/p", "on"}, {"/w/r", "off"}}));
  defaults.set("minimalUIThemeProjectOverrides.v1", "not a dictionary");
  EXPECT_TRUE(MinimalUIThemePreference.loadProjectOverrides(defaults).empty());
  // The two preferences differ when the choice equals the default: the build accelerator still
  // stores "on", while the lightweight one stores nothing, so that project goes on following the
  // default.
  EXPECT_EQ(BuildAcceleratorPreference.persistedOverride(true, true), "on");
  EXPECT_FALSE(LightweightIDEPreference.persistedOverride(true, true));
  EXPECT_EQ(LightweightIDEPreference.persistedOverride(false, true), "off");
  defaults.set("automaticallyAppliesLightweightMode", "disabled");
  // This switch does not read words as the ones above do: "disabled" leaves it on, and the number
  // 0 turns it off. The import button likewise ignores the text "true".
  EXPECT_TRUE(AutomaticLightweightModePreference::load(defaults));
  defaults.set("automaticallyAppliesLightweightMode", UserDefaults::Value(std::int64_t{0}));
  EXPECT_FALSE(AutomaticLightweightModePreference::load(defaults));
  defaults.set("showsProjectImportButton.v1", "true");
  EXPECT_FALSE(ProjectImportButtonPreference::load(defaults));

  // Only leaving the adaptive profile for the normal one resets what the engine learned.
  using P = ServerLaunchProfile::Case;
  const std::vector<std::tuple<P, P, bool>> transitions{{P::lightweight, P::normal, true},
                                                        {P::normal, P::lightweight, false},
                                                        {P::lightweight, P::lightweight, false},
                                                        {P::normal, P::normal, false}};
  for (const auto& [from, to, resets] : transitions)
    EXPECT_EQ(AutomaticLightweightModePreference::resetsAdaptiveMemory(from, to), resets);
  EXPECT_EQ(AutomaticLightweightModePreference::manualOverrideValue(P::lightweight), "lightweight");
  EXPECT_EQ(AutomaticLightweightModePreference::manualOverrideValue(P::normal), "normal");
  // Launch-profile choices are keyed by project id, removed exactly as given.
  EXPECT_EQ(AutomaticLightweightModePreference::removingManualOverride("p", {{"p", "normal"}, {"/w/p", "normal"}}),
            (std::map<std::string, std::string>{{"/w/p", "normal"}}));

  // A generic command takes a project's stored choice only when exactly one row names the project.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  using Rows = std::vector<ServerLaunchProfileProjectRow>;
  // Rows are matched by normalized root. /w/b appears twice with opposite choices, so it is
  // ambiguous; /w/c has no choice; the capital letter in /w/d's choice makes it unreadable. The
  // last root is found through its expanded home folder.
  const Rows rows{{"/w/a/", "lightweight"}, {"/w/b", "normal"},      {"/w/b/", "lightweight"},
                  {"/w/c", std::nullopt},   {"/w/d", "Lightweight"}, {"~/proj", "lightweight"}};
  // The boolean is the automatic setting, which decides wherever no usable row was found:
  // lightweight if true, normal if false. /w/a shows the opposite case, where the stored choice
  // wins although the setting is false.
  const std::vector<std::tuple<std::string, bool, P>> generic{
      {"/w/a", false, P::lightweight}, {"  ", false, P::normal},          {"", true, P::lightweight},
      {"/w/b", false, P::normal},      {"/w/b", true, P::lightweight},    {"/w/c", false, P::normal},
      {"/w/d", false, P::normal},      {"/w/none", true, P::lightweight}, {home + "/proj", false, P::lightweight}};
  for (const auto& [root, automatic, expected] : generic)
    EXPECT_EQ(AutomaticLightweightModePreference::effectiveProfileForGenericServerCommand(root, rows, automatic).kind(),
              expected)
        << root << " automatic " << automatic;
}

TEST(StoredSwitches, ForceCloseAndPowerSaveOverrides) {
  TempDir dir;
  auto defaults = defaultsIn(dir);
  EXPECT_TRUE(ForceCloseIDEPreference::load(defaults));
  defaults.set("forceCloseIDEOnTimeout.v1", "yes");
  EXPECT_TRUE(ForceCloseIDEPreference::load(defaults));
  ForceCloseIDEPreference::persist(false, defaults);
  EXPECT_FALSE(ForceCloseIDEPreference::load(defaults));
  namespace Power = StudioPowerSaveModePreference;
  EXPECT_EQ(Power::overrideValue(" TRUE "), true);
  EXPECT_EQ(Power::overrideValue("No"), false);
  // An optional is tested here, so the check means that there is no override, not that the
  // override is false. This reader does not know the word "enabled".
  EXPECT_FALSE(Power::overrideValue("enabled"));
  EXPECT_FALSE(Power::effectiveValue("enabled", false, true));
  // Nothing is stored when the choice agrees with the last argument, and "off" is stored when it
  // differs.
  EXPECT_FALSE(Power::persistedOverride(true, std::nullopt, true));
  EXPECT_EQ(Power::persistedOverride(false, std::nullopt, true), "off");
}

TEST(DeviceSnapshotPresentation, InstanceTitleFallsBackToTheFolderForUnsafeNames) {
  // The root ends in a slash, so the fallback title must be the last named folder and not an empty
  // name after the slash.
  const auto entry = testing::ide("id", "/Users/a/Projects/pc-main/", "Server", {"Server"});
  // Names that look like a web address, a database address, a path or that hold a control
  // character give way to the folder name, so such details do not reach the title. A plain name
  // has its spaces collapsed and is cut at 80 characters.
  for (const auto& [custom, title] :
       std::vector<std::pair<std::string, std::string>>{{"", "pc-main"},
                                                        {"  My   Project ", "My Project"},
                                                        {"https://example.invalid/x", "pc-main"},
                                                        {"JDBC:sqlserver://db", "pc-main"},
                                                        {"/Users/a/secret", "pc-main"},
                                                        {"C:\\Users\\a", "pc-main"},
                                                        {"tab\there", "pc-main"},
                                                        {std::string(100, 'x'), std::string(80, 'x')}})
    EXPECT_EQ(AccountDeviceSnapshotBuilder::instanceTitle(entry, {{"id", custom}}), title) << custom;
  EXPECT_EQ(AccountDeviceSnapshotBuilder::instanceTitle(testing::ide("id", "", "S", {"S"}), {}), "Unnamed Instance");
}

TEST(DeviceSnapshotPresentation, RedactedIDsHashTheNormalizedRootAndTheApplication) {
  using AccountDeviceSnapshotBuilder::redactedIDEInstanceID;
  // Expected values: printf '<domain line>%s\n%s' ROOT APP | sha256sum, first 16 digits.
  const std::string server = "ide-efa8202240405548";
  const std::string unnamed = "ide-a07acc643914dcde";
  // Three spellings of one folder must give one id, so the path is normalized before it is hashed.
  for (const auto* root : {"/Users/a/Projects/pc-main", "/Users/a/Projects/pc-main/", "/Users//a/Projects/./pc-main"})
    EXPECT_EQ(redactedIDEInstanceID(root, "Server"), server) << root;
  EXPECT_EQ(redactedIDEInstanceID("/Users/a/Projects/pc-main", ""), unnamed);
  // The name is hashed as given: trimming is the caller's.
  EXPECT_NE(redactedIDEInstanceID("/Users/a/Projects/pc-main", " Server"), server);
  const auto batch = redactedIDEInstanceID("/Users/a/Projects/pc-main", "Batch");
  EXPECT_NE(batch, server);
  // The id without an application is included beside the two named ones, so two applications give
  // three ids.
  EXPECT_EQ(AccountDeviceSnapshotBuilder::redactedIDEInstanceCoverageIDs("/Users/a/Projects/pc-main/", {"Server", "Batch"}),
            (std::set<std::string>{server, unnamed, batch}));
}

TEST(DeviceRecords, ConfirmedAbsencesTrustedPeersAndTimestampBuilds) {
  TempDir dir;
  auto defaults = defaultsIn(dir);
  const std::string id = "ide-0123456789abcdef";
  // Three stored ids, one usable: the first is valid after trimming and lowering its case, while
  // the others have 15 and 17 digits instead of 16.
  defaults.set(AccountDeviceConfirmedAbsencePersistence::userDefaultsKey,
               UserDefaults::Data{R"([" IDE-0123456789ABCDEF ","ide-0123456789abcde","ide-0123456789abcdeff"])"});
  // The legacy value groups ids under a scope key. The 64-character key is accepted and its id
  // joins the current ones; the 63-character key is passed over with its id.
  defaults.set(AccountDeviceConfirmedAbsencePersistence::legacyScopedUserDefaultsKey,
               UserDefaults::Data{R"({")" + std::string(64, 'a') + R"(":["ide-1111111111111111"],")" +
                                  std::string(63, 'a') + R"(":["ide-2222222222222222"]})"});
  EXPECT_EQ(AccountDeviceConfirmedAbsencePersistence::load(defaults),
            (std::set<std::string>{id, "ide-1111111111111111"}));
  defaults.set(AccountDeviceConfirmedAbsencePersistence::userDefaultsKey, UserDefaults::Data{"not json"});
  defaults.remove(AccountDeviceConfirmedAbsencePersistence::legacyScopedUserDefaultsKey);
  EXPECT_TRUE(AccountDeviceConfirmedAbsencePersistence::load(defaults).empty());

  const std::string fingerprint(64, 'b');
  // Three peers, one trusted. " Peer-1 " is stored under its trimmed, lower-case id, the blank id
  // is dropped, and "bad" is dropped because its two values are no 64-digit fingerprints.
  defaults.set(AccountClonePeerTrustPersistence::userDefaultsKey,
               UserDefaults::Data{R"({" Peer-1 ":{"encryption":")" + fingerprint + R"(","signing":")" + fingerprint +
                                  R"("},"  ":{"encryption":")" + fingerprint + R"(","signing":")" + fingerprint +
                                  R"("},"bad":{"encryption":"x","signing":"y"}})"});
  const auto trusted = AccountClonePeerTrustPersistence::load(defaults);
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_TRUE(trusted.contains("peer-1"));

  // A timestamp build has exactly 14 digits; a letter in the last place or a length of 12 is
  // enough to refuse it.
  EXPECT_TRUE(AccountDeviceApplicationVersionPresentation::isTimestampBuild("20240131235959"));
  EXPECT_FALSE(AccountDeviceApplicationVersionPresentation::isTimestampBuild("2024013123595a"));
  EXPECT_FALSE(AccountDeviceApplicationVersionPresentation::isTimestampBuild("202401312359"));
}

// Pads the number to 16 lower-case hexadecimal digits, so that text order is also numeric order;
// the tests on the smallest ids depend on this. For example, 10 gives fifteen zeros and an "a".
// The buffer has one more place for the closing zero byte.
std::string absenceID(int n) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016x", n);
  return std::string("ide-") + digits;
}

std::vector<std::string> absenceIDs(int first, int count) {
  std::vector<std::string> ids;
  for (int n = first; n < first + count; ++n) ids.push_back(absenceID(n));
  return ids;
}

// Writes the array without spaces, because the tests compare it byte for byte with what save()
// stored. A length above 1 means an id is already there and a comma is needed. The ids need no
// escaping.
std::string encodedIDs(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (const auto& id : ids) text += (text.size() > 1 ? ",\"" : "\"") + id + "\"";
  return text + "]";
}

// Keeps three results apart: no value, a value of another type, and the stored bytes. A wrong type
// would otherwise look like a removed key.
std::optional<std::string> storedAbsences(const UserDefaults& defaults, const std::string& key) {
  const auto value = defaults.object(key);
  if (!value) return std::nullopt;
  const auto* data = std::get_if<UserDefaults::Data>(&*value);
  return data ? std::optional(data->bytes) : std::optional<std::string>("not data");
}

TEST(DeviceRecords, SavingConfirmedAbsencesKeepsValidIDsAndPrefersNewOnes) {
  namespace Persistence = AccountDeviceConfirmedAbsencePersistence;
  TempDir dir;
  auto defaults = defaultsIn(dir);
  const auto storeIDs = [&](const std::vector<std::string>& ids) {
    defaults.set(Persistence::userDefaultsKey, UserDefaults::Data{encodedIDs(ids)});
  };
  const auto legacy = R"({")" + std::string(64, 'a') + R"(":["ide-1111111111111111"],")" + std::string(63, 'a') +
                      R"(":["ide-2222222222222222"]})";

  // Empty: both keys go, the legacy one included.
  storeIDs({absenceID(1)});
  defaults.set(Persistence::legacyScopedUserDefaultsKey, UserDefaults::Data{legacy});
  Persistence::save({}, defaults);
  EXPECT_FALSE(defaults.object(Persistence::userDefaultsKey));
  EXPECT_FALSE(defaults.object(Persistence::legacyScopedUserDefaultsKey));

  // Case and spaces fold to one id; 15 and 17 digits are no id.
  Persistence::save({" IDE-0123456789ABCDEF ", "ide-0123456789abcdef", "ide-0123456789abcde", "ide-0123456789abcdeff"},
                    defaults);
  EXPECT_EQ(storedAbsences(defaults, Persistence::userDefaultsKey), encodedIDs({"ide-0123456789abcdef"}));

  // The legacy ids the caller keeps move under the current key and the legacy key goes.
  defaults.remove(Persistence::userDefaultsKey);
  defaults.set(Persistence::legacyScopedUserDefaultsKey, UserDefaults::Data{legacy});
  // Loading reads the legacy value but leaves its key in place; the move happens in save(), which
  // also removes that key. The id under the 63-character scope is lost, as it was not loaded.
  auto kept = Persistence::load(defaults);
  EXPECT_EQ(kept, (std::set<std::string>{"ide-1111111111111111"}));
  kept.insert(absenceID(7));
  Persistence::save(kept, defaults);
  // The order is sorted, not the order of insertion: the id for 7 starts with zeros and comes
  // before the one made of ones.
  EXPECT_EQ(storedAbsences(defaults, Persistence::userDefaultsKey),
            encodedIDs({absenceID(7), "ide-1111111111111111"}));
  EXPECT_FALSE(defaults.object(Persistence::legacyScopedUserDefaultsKey));

  // Loading 600 stored ids gives the 512 smallest.
  const auto six = absenceIDs(0, 600);
  storeIDs(six);
  EXPECT_EQ(Persistence::load(defaults), std::set<std::string>(six.begin(), six.begin() + 512));

  // Over 512 to save: the new ids first (the smallest of them), then the smallest stored ones.
  const auto newer = absenceIDs(1000, 600);
  storeIDs(absenceIDs(0, 100));
  // None of the 100 stored ids is among those given, so they are dropped. Of the 600 new ones,
  // 1000 to 1599, the first 512 are kept, up to 1511.
  Persistence::save({newer.begin(), newer.end()}, defaults);
  EXPECT_EQ(storedAbsences(defaults, Persistence::userDefaultsKey),
            encodedIDs(std::vector(newer.begin(), newer.begin() + 512)));

  const auto stored = absenceIDs(0, 200);
  storeIDs(stored);
  std::set<std::string> given(stored.begin(), stored.end());
  given.insert(newer.begin(), newer.begin() + 400);
  // Here 200 stored ids and 400 new ones are given, 600 in all. The new ones are kept in full,
  // which leaves 512 - 400 = 112 places for the stored ids 0 to 111. To tell new from stored,
  // save() has to look at the old value before it writes.
  Persistence::save(given, defaults);
  // Stored ids come first in the expected text because it is sorted, although they were the last
  // to be given a place.
  auto expected = std::vector(stored.begin(), stored.begin() + 112);
  expected.insert(expected.end(), newer.begin(), newer.begin() + 400);
  EXPECT_EQ(storedAbsences(defaults, Persistence::userDefaultsKey), encodedIDs(expected));

  // A stored value over 256 KiB is not read.
  auto oversized = encodedIDs({absenceID(3)});
  // The spaces go inside the array, where JSON allows them, so the text stays valid and its length
  // is the one reason to refuse it.
  oversized.insert(1, Persistence::maximumPayloadBytes, ' ');
  defaults.set(Persistence::userDefaultsKey, UserDefaults::Data{oversized});
  EXPECT_TRUE(Persistence::load(defaults).empty());
}

TEST(LegacyPellbrookDataMigration, ImportsLabelsAndTheCacheOnce) {
  namespace M = LegacyPellbrookDataMigration;
  TempDir dir;
  auto current = defaultsIn(dir);
  UserDefaults legacy(dir.path() / "pellbrook.json");
  // Of the four labels one is imported: " Alpha " is trimmed, "Beta" yields to the current label
  // for the same root, "Gamma" has a relative root, and the last label is blank.
  legacy.set("customIDEDisplayNames",
             UserDefaults::Dictionary{{"/w/a", " Alpha "}, {"/w/b/", "Beta"}, {"relative", "Gamma"}, {"/w/c", "   "}});
  current.set("customIDEDisplayNames", UserDefaults::Dictionary{{"/w/b", "Mine"}});
  const auto support = (dir.path() / "Application Support").string();
  const auto cache = testing::discoverySnapshotJSON({testing::discoveryEntryJSON("a", "/w/a")});
  testing::writeFile(dir.path() / "Application Support/Pellbrook/ide-discovery-cache.json", cache);

  // Another identifier, or defaults that are not the standard object, never migrate.
  M::migrateStandardInstallationIfNeeded(current, false, "com.dunmere.velmora", support, &legacy);
  M::migrateStandardInstallationIfNeeded(current, true, "com.example.other", support, &legacy);
  // Had a refused call set this flag, the proper call below would find the import already done.
  EXPECT_FALSE(current.object(M::completionFlagKey));

  M::migrateStandardInstallationIfNeeded(current, true, "com.dunmere.velmora", support, &legacy);
  EXPECT_EQ(
      current.object("customIDEDisplayNames"),
      UserDefaults::Value(UserDefaults::Dictionary{{"/w/b", std::string("Mine")}, {"/w/a", std::string("Alpha")}}));
  EXPECT_EQ(testing::readFile(dir.path() / "Application Support/Velmora/ide-discovery-cache.json"), cache);
  EXPECT_TRUE(current.boolForKey(M::completionFlagKey));
  // Called directly, past the completion flag: a cache that is already in place is kept by the
  // copy step itself.
  EXPECT_EQ(M::migrateLegacyDiscoveryCache(support + "/Pellbrook/ide-discovery-cache.json",
                                           support + "/Velmora/ide-discovery-cache.json", std::nullopt),
            M::CacheOutcome::currentCacheExists);
  testing::writeFile(dir.path() / "empty.json", "");
  EXPECT_EQ(M::migrateLegacyDiscoveryCache((dir.path() / "empty.json").string(), (dir.path() / "new.json").string(),
                                           std::nullopt),
            M::CacheOutcome::legacyCacheRejected);
  // The link leads to the same valid cache that was imported above, and new.json does not exist
  // yet, so being a link is what gets it rejected.
  fs::create_symlink(dir.path() / "Application Support/Pellbrook/ide-discovery-cache.json", dir.path() / "link.json");
  EXPECT_EQ(M::migrateLegacyDiscoveryCache((dir.path() / "link.json").string(), (dir.path() / "new.json").string(),
                                           std::nullopt),
            M::CacheOutcome::legacyCacheRejected);
}

TEST(CancelMarkers, StayInsideThePrivateRootAndNeverFollowLinks) {
  TempDir dir;
  const CancelMarkerRoot root((dir.path() / "markers").string());
  const auto marker = root.makeMarkerPath("ProjectImportCancel");
  ASSERT_TRUE(root.writeCancelMarker(marker));
  EXPECT_EQ(testing::readFile(marker), "cancel\n");
  // The keyword struct is needed, because the function stat has the same name. The variable is
  // used again for the folder further down.
  struct stat status {};
  ASSERT_EQ(::stat(marker.c_str(), &status), 0);
  // The mask leaves the permission bits, so the file type does not enter the comparison. The owner
  // alone may read and write the marker.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_TRUE(root.writeCancelMarker(marker));  // an existing marker is replaced
  const auto folder = fs::path(marker).parent_path();
  ASSERT_TRUE(root.removeCancelFileDirectory(marker));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(root.removeCancelFileDirectory(marker));  // already gone
  // No path means nothing to remove, which counts as success, unlike the folder above that was
  // already gone.
  EXPECT_TRUE(root.removeCancelFileDirectory(std::nullopt));

  // A reservation makes the marker's private folder and writes nothing in it.
  const auto reserved = root.makeMarkerPath("ProjectBuildCancel");
  ASSERT_TRUE(root.reserveMarkerFolder(reserved));
  const auto reservedFolder = fs::path(reserved).parent_path();
  ASSERT_EQ(::stat(reservedFolder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The owner needs the execute bit to enter the folder, hence 0700 here against 0600 for the
  // marker file.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(reservedFolder));
  ASSERT_TRUE(root.removeCancelFileDirectory(reserved));

  // Outside the root, or through a link, nothing is touched.
  const auto outside = dir.path() / "outside";
  fs::create_directories(outside / "victim");
  testing::writeFile(outside / "victim/keep", "x");
  // The folder exists and holds a file, so a removal would leave a trace. The next path starts
  // inside the root as text and leaves it through "..", so comparing the beginning of the path
  // would not be enough.
  EXPECT_FALSE(root.removeCancelFileDirectory((outside / "victim/cancel").string()));
  EXPECT_FALSE(root.removeCancelFileDirectory((dir.path() / "markers/../outside/victim/cancel").string()));
  // Creating the link throws if its parent is gone, so this also relies on the removals above
  // having left the root folder standing. Paths through the link contain no ".." and still end
  // outside.
  fs::create_directory_symlink(outside, dir.path() / "markers/link");
  EXPECT_FALSE(root.removeCancelFileDirectory((dir.path() / "markers/link/victim/cancel").string()));
  EXPECT_FALSE(root.writeCancelMarker((dir.path() / "markers/link/victim/cancel").string()));
  EXPECT_FALSE(root.reserveMarkerFolder((dir.path() / "markers/link/victim/inner/cancel").string()));
  EXPECT_FALSE(root.reserveMarkerFolder((outside / "inner/cancel").string()));
  // The return values alone would not show a folder made before the refusal, so the disk is
  // checked too.
  EXPECT_FALSE(fs::exists(outside / "victim/inner"));
  EXPECT_FALSE(fs::exists(outside / "inner"));
  EXPECT_TRUE(fs::exists(outside / "victim/keep"));
  EXPECT_FALSE(fs::exists(outside / "victim/cancel"));
}

TEST(ProjectsActionRouters, ChecksBeforeTheyAct) {
  TempDir dir;
  std::vector<std::string> calls;
  // The four functions are the directory check, select, open and copy. Select returns false, as if
  // the folder could not be shown, so the router has to fall back to open, and both calls are
  // recorded.
  ProjectsFolderActionRouter folders{[](const std::string& p) { return fs::is_directory(p); },
                                     [&](const std::string& p) {
                                       calls.push_back("select " + p);
                                       return false;
                                     },
                                     [&](const std::string& p) { calls.push_back("open " + p); },
                                     [&](const std::string& p) { calls.push_back("copy " + p); }};
  const auto root = dir.path().string();
  folders.openProjectFolder(" " + root + "/./\n");
  // "sub" does not exist, so the path has to be shortened to the root before it is checked.
  folders.copyProjectPath(root + "/sub/..");
  folders.openProjectFolder("   ");
  // Copying a folder path still requires the folder to exist, so nothing is recorded, nor for the
  // blank path above.
  folders.copyProjectPath(root + "/missing");
  EXPECT_EQ(calls, (std::vector<std::string>{"select " + root, "open " + root, "copy " + root}));

  calls.clear();
  testing::writeFile(dir.path() / "server.log", "x");
  fs::create_symlink(dir.path() / "server.log", dir.path() / "link.log");
  // The real check is used for revealing, so it is tried on actual files: the plain file passes,
  // the link to it and the relative path do not.
  ProjectsFileActionRouter files{ProjectsFileActionRouter::isRevealablePath,
                                 [&](const std::string& p) { calls.push_back("reveal " + p); },
                                 [&](const std::string& p) { calls.push_back("copy " + p); }};
  files.showFileInFinder(root + "/server.log");
  files.showFileInFinder(root + "/link.log");
  files.showFileInFinder("logs/server.log");
  // Copying a file path does not ask for the file, so a log that is gone can still be copied. The
  // path must be absolute all the same.
  files.copyFilePath(root + "/gone.log");
  files.copyFilePath("relative.log");
  EXPECT_EQ(calls, (std::vector<std::string>{"reveal " + root + "/server.log", "copy " + root + "/gone.log"}));

  // The three routers share one list, so it is emptied before the next one records.
  calls.clear();
  ProjectsTextActionRouter text{[&](const std::string& t) { calls.push_back(t); }};
  text.copyText("   ");
  // The text is trimmed before it is copied, and text with nothing left after trimming is not
  // passed on at all.
  text.copyText(" prompt \n");
  EXPECT_EQ(calls, std::vector<std::string>{"prompt"});
}

}  // namespace
}  // namespace velmora::mac
