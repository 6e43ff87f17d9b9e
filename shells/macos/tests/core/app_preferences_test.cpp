// The app's small preferences and system facts: appearance and window, the Application name
// override, launch at login, the hardware family, update availability and date formatting.

#include <gtest/gtest.h>

#include "preferences/appearance_preferences.hpp"
#include "preferences/launch_at_login.hpp"
#include "preferences/mac_hardware_family.hpp"
#include "preferences/software_update_availability.hpp"
#include "preferences/user_facing_date_time.hpp"
#include "support/mac_test_support.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

using V = UserDefaults::Value;

// These tests feed stored values, fake services and plain arguments to the preference code and
// check how loose or malformed input is read. Stored settings go through a UserDefaults over a
// file in a temporary folder, so nothing of the user's own settings is touched. Launch at login
// runs against a fake service that records its calls, and the hardware, update and date functions
// get their facts as arguments. The one exception is the end of the hardware test, which reads the
// machine it runs on. Unusable input is expected to end in a default, an empty result or a named
// reason.
TEST(AppPreferences, AppearanceWindowAndApplicationOverride) {
  testing::TempDir dir;
  UserDefaults defaults(dir.path() / "d.json");
  EXPECT_EQ(ApplicationAppearancePreference::load(defaults), ApplicationAppearanceMode::system);
  defaults.set(ApplicationAppearancePreference::storageKey, " DARK ");
  EXPECT_EQ(ApplicationAppearancePreference::load(defaults), ApplicationAppearanceMode::dark);
  // A value of the wrong type counts as absent, so the mode returns to system instead of keeping
  // the dark set before.
  defaults.set(ApplicationAppearancePreference::storageKey, V(std::int64_t{2}));
  EXPECT_EQ(ApplicationAppearancePreference::load(defaults), ApplicationAppearanceMode::system);
  // Parsing a raw value is exact; trimming and ignoring case, as with " DARK " above, belong to
  // loading only.
  EXPECT_FALSE(applicationAppearanceModeFromRawValue("Dark"));

  // The text "false" is no boolean here, so the default of true holds until persist writes a real
  // one.
  defaults.set(MainWindowAlwaysOnTopPreference::storageKey, "false");
  EXPECT_TRUE(MainWindowAlwaysOnTopPreference::load(defaults));
  MainWindowAlwaysOnTopPreference::persist(false, defaults);
  EXPECT_FALSE(MainWindowAlwaysOnTopPreference::load(defaults));

  // "PC" in any case is a placeholder that means no override, just like blank text.
  EXPECT_EQ(ApplicationNameOverride::globalOverride("pC"), "");
  EXPECT_EQ(ApplicationNameOverride::globalOverride("  "), "");
  EXPECT_EQ(ApplicationNameOverride::globalOverride(" Server "), "Server");
  // Loading also cleans up: a stored placeholder is removed, so the key is gone afterwards.
  defaults.set("applicationName", " PC ");
  EXPECT_EQ(ApplicationNameOverride::loadStoredGlobalOverride(defaults, "applicationName"), "");
  EXPECT_FALSE(defaults.object("applicationName"));
  // A real name is trimmed only in the answer; the stored text keeps its spaces.
  defaults.set("applicationName", " Server ");
  EXPECT_EQ(ApplicationNameOverride::loadStoredGlobalOverride(defaults, "applicationName"), "Server");
  EXPECT_EQ(defaults.object("applicationName"), V(std::string(" Server ")));
}

// Holds a status that changes only through a successful call, and logs each call so a test can
// tell that none was made.
struct FakeLoginItems final : LoginItemService {
  LoginItemServiceStatus current;
  std::vector<std::string> calls;
  // Makes registering fail with "denied" and leaves the status as it was; unregistering ignores
  // it.
  bool fails = false;
  explicit FakeLoginItems(LoginItemServiceStatus s) : current(s) {}
  LoginItemServiceStatus status() const override { return current; }
  std::expected<void, LoginItemServiceError> registerItem() override {
    calls.emplace_back("register");
    if (fails) return std::unexpected(LoginItemServiceError{"denied"});
    current = LoginItemServiceStatus::enabled;
    return {};
  }
  std::expected<void, LoginItemServiceError> unregisterItem() override {
    calls.emplace_back("unregister");
    current = LoginItemServiceStatus::notRegistered;
    return {};
  }
};

// Covers reading the two stored flags first, then bringing the login item in line with the wanted
// state through synchronize.
TEST(AppPreferences, LaunchAtLogin) {
  using namespace LaunchAtLoginPreference;
  using S = LoginItemServiceStatus;
  testing::TempDir dir;
  UserDefaults defaults(dir.path() / "d.json");
  EXPECT_TRUE(load(defaults, defaultKey));
  // Unlike the always-on-top flag, this one accepts text: " nO " is trimmed and read in any case.
  // Text that is neither yes nor no, such as "later", falls back to true.
  defaults.set(defaultKey, " nO ");
  EXPECT_FALSE(load(defaults, defaultKey));
  defaults.set(defaultKey, "later");
  EXPECT_TRUE(load(defaults, defaultKey));
  // The configured mark is stricter and must be a real boolean, which markConfigured writes.
  defaults.set(configuredKey, "true");
  EXPECT_FALSE(isConfigured(defaults, configuredKey));
  markConfigured(defaults, configuredKey);
  EXPECT_TRUE(isConfigured(defaults, configuredKey));

  // An item waiting for the user's approval is already registered, so wanting it on must not
  // register it again. Wanting it off does unregister it, and the single logged call proves the
  // first synchronize made none.
  FakeLoginItems waiting(S::requiresApproval);
  EXPECT_EQ(synchronize(true, waiting), S::requiresApproval);
  EXPECT_TRUE(waiting.calls.empty());
  EXPECT_EQ(synchronize(false, waiting), S::notRegistered);
  EXPECT_EQ(waiting.calls, std::vector<std::string>{"unregister"});
  // A service that reports the item as not found is still asked to register it.
  FakeLoginItems missing(S::notFound);
  EXPECT_EQ(operation(true, S::notFound), LoginItemServiceOperation::registerItem);
  EXPECT_EQ(synchronize(true, missing), S::enabled);
  // The service's error reaches the caller with its description intact.
  FakeLoginItems refusing(S::notRegistered);
  refusing.fails = true;
  EXPECT_EQ(synchronize(true, refusing).error().description, "denied");
}

TEST(AppPreferences, HardwareFamily) {
  using MacHardwareFamilyResolver::resolve;
  using F = MacHardwareFamily;
  EXPECT_EQ(resolve(std::string(" Mac-Mini "), std::nullopt, std::nullopt), F::macMini);
  // A bare "mac" in the first argument is too general to settle the family, so the remaining
  // arguments are consulted.
  EXPECT_EQ(resolve(std::string("mac"), std::string("Mac14,2"), std::string("Ada's MacBook Pro")), F::macBook);
  EXPECT_EQ(resolve(std::nullopt, std::string("MacBookPro18,1"), std::nullopt), F::macBook);
  // The letters of this identifier say only "Mac", so the family has to come from its number.
  EXPECT_EQ(resolve(std::nullopt, std::string("Mac14,8"), std::nullopt), F::macPro);
  // "iMac Pro" also contains "Mac Pro"; testing for the latter first would give the wrong family.
  EXPECT_EQ(resolve(std::nullopt, std::nullopt, std::string("iMac Pro")), F::iMac);
  // Unknown names end in the general family, not in an error.
  EXPECT_EQ(resolve(std::nullopt, std::string("ThinkPad X1"), std::string("workstation")), F::mac);
  EXPECT_EQ(rawValue(F::macStudio), "mac_studio");
  EXPECT_EQ(systemImageName(F::macPro), "macpro.gen3");
  EXPECT_FALSE(macHardwareFamilyFromRawValue("Mac"));
  // This computer: its firmware's product name or none, and a family in any case.
  const auto& model = MacHardwareFamilyResolver::currentModelIdentifier();
  if (model) {
    EXPECT_EQ(*model, std::string(text::trim(*model)));
  }
  // Passes on any host: where the firmware gives a Mac model, the name passed in must change
  // nothing, and elsewhere the name decides.
  EXPECT_EQ(MacHardwareFamilyResolver::current(std::string("Mac mini")),
            model && model->starts_with("Mac") ? MacHardwareFamilyResolver::current(std::nullopt) : F::macMini);
}

TEST(AppPreferences, UpdateAvailability) {
  using namespace SoftwareUpdateAvailabilityPolicy;
  using R = SoftwareUpdateUnavailabilityReason;
  using Sig = MacApplicationCodeSignatureStatus;
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes
  // An upper-case scheme and an explicit port are both acceptable in a feed address.
  EXPECT_TRUE(
      evaluate(true, false, std::string("HTTPS://updates.example.org:8443/feed.xml"), key, Sig::trustedDeveloperID)
          .isAvailable());
  // The reasons have an order. Feed and key are missing in these three calls too, yet the
  // distribution, the local build and the signature are reported first.
  EXPECT_EQ(evaluate(false, false, std::nullopt, std::nullopt, Sig::trustedDeveloperID).unavailable,
            R::notStableDistribution);
  EXPECT_EQ(evaluate(true, true, std::nullopt, std::nullopt, Sig::adHoc).unavailable, R::localAdHocBuild);
  EXPECT_EQ(evaluate(true, false, std::nullopt, std::nullopt, Sig::adHoc).unavailable, R::adHocSignature);
  // Refused in turn: no TLS, a user name in the address, an empty host and blank text. The key is
  // valid throughout, so only the address can be at fault.
  for (const char* bad : {"http://updates.example.org/f", "https://u@updates.example.org/f", "https:///f", " "}) {
    EXPECT_EQ(evaluate(true, false, std::string(bad), key, Sig::trustedDeveloperID).unavailable, R::invalidFeedURL)
        << bad;
  }
  EXPECT_TRUE(isValidPublicEDKey(" \n" + key + " "));
  // This key has 44 characters like the valid one, so the length has to be checked after decoding.
  EXPECT_FALSE(isValidPublicEDKey(std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==")));      // 31 bytes
  EXPECT_FALSE(isValidPublicEDKey(std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==")));  // 34
  EXPECT_FALSE(isValidPublicEDKey(std::string("not base64 at all!")));
}

TEST(AppPreferences, DateFormatting) {
  using namespace UserFacingDateTimeFormatter;
  EXPECT_EQ(dateFromRFC3339(std::string("2026-03-01T10:20:30.250Z")).has_value(), true);
  // Fractions of a second and surrounding white space are accepted; both sides fall in second 30.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*dateFromRFC3339(std::string("2026-03-01T10:20:30.999Z"))),
            std::chrono::floor<std::chrono::seconds>(*dateFromRFC3339(std::string(" 2026-03-01T10:20:30Z\n"))));
  EXPECT_EQ(dateFromRFC3339(std::string("2026-03-01T11:20:30+01:00")),
            dateFromRFC3339(std::string("2026-03-01T10:20:30Z")));
  // An offset without a colon works as well: 09:20:30 at one hour behind UTC is 10:20:30Z.
  EXPECT_EQ(dateFromRFC3339(std::string("2026-03-01T09:20:30-0100")),
            dateFromRFC3339(std::string("2026-03-01T10:20:30Z")));
  // A time needs a date that exists, a time of day and an offset; 30 February fails although its
  // shape is right. The formatter gives no text for the same inputs.
  for (const char* none : {"", "  ", "2026-03-01", "2026-03-01T10:20:30", "2026-02-30T10:20:30Z", "yesterday"}) {
    EXPECT_FALSE(dateFromRFC3339(std::string(none))) << none;
    EXPECT_FALSE(string(std::string(none), Style::dateOnly, "en_US", "UTC")) << none;
  }
  EXPECT_FALSE(dateFromRFC3339(std::nullopt));
  EXPECT_EQ(string(std::string("2026-03-01T23:30:00Z"), Style::dateOnly, "en_US", "UTC"), "Mar 1, 2026");
  // Berlin is one hour ahead of UTC on that day, so 23:30 becomes 00:30 and the date moves on to 2
  // March.
  EXPECT_EQ(string(std::string("2026-03-01T23:30:00Z"), Style::dateOnly, "en_US", "Europe/Berlin"), "Mar 2, 2026");
  const auto both = string(std::string("2026-03-01T23:30:00Z"), Style::dateAndTime, "en_US", "UTC");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->starts_with("Mar 1, 2026")) << *both;
  // Only the date and the digits of the time are pinned, leaving the joining words and spaces to
  // the locale data.
  EXPECT_NE(both->find("11:30"), std::string::npos) << *both;
}

}  // namespace
}  // namespace velmora::mac
