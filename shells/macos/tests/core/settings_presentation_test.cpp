// The settings window's destinations, the General and Performance pages' rules and the
// Notifications page's rules.

#include <gtest/gtest.h>

#include "settings/settings_presentation.hpp"

namespace velmora::mac {
namespace {

namespace N = NotificationsSettingsPresentation;
using Relay = AccountSecurityRelayChannelStatus;

// Checks the rules that decide what the settings pages show, as plain calls from state to text,
// flags or an optional feedback, without opening a window. Destinations are tested for stable
// identifiers and for an exact way back from raw value to destination. The Notifications, General
// and Performance rules are mostly tables or short runs of argument combinations, where an empty
// optional means that nothing is shown.
TEST(SettingsDestinations, RawValuesAndIdentifiers) {
  std::vector<std::string> identifiers;
  for (const auto destination : allSettingsDestinations()) {
    const auto shown = presentation(destination);
    identifiers.push_back(shown.accessibilityIdentifier);
    // The raw value must lead back to the same destination, so two destinations cannot share one.
    EXPECT_EQ(settingsDestination(shown.rawValue), destination);
    EXPECT_EQ(shown.pageIdentifier, "settings-page-" + shown.rawValue);
  }
  // The full list fixes the order and the number of destinations, so adding, removing or moving
  // one has to change it here.
  EXPECT_EQ(identifiers, (std::vector<std::string>{"settings-destination-general", "settings-destination-appearance",
                                                   "settings-destination-workspace", "settings-destination-performance",
                                                   "settings-destination-ai-tools",
                                                   "settings-destination-notifications"}));
  EXPECT_EQ(presentation(SettingsDestination::aiTools).title, "AI Tools");
  // The lookup is exact: a different separator, other capitals or a trailing space gives no
  // destination instead of a near match.
  for (const char* text : {"ai_tools", "AI-Tools", "General", "", "notifications "})
    EXPECT_FALSE(settingsDestination(text)) << text;
}

TEST(NotificationsSettings, RelaySwitchesTeamsGroupAndTheWebexAddress) {
  const struct {
    bool local;
    std::optional<Relay> status;
    bool usable;
  } rows[] = {
      {false, std::nullopt, false}, {false, Relay::unavailable, false}, {false, Relay::enabled, true},
      {false, Relay::disabled, true}, {true, std::nullopt, true},       {true, Relay::unavailable, true},
  };
  // A row is usable when the local flag is set, or when the relay status is known and not
  // unavailable. A disabled relay stays usable, as it could not be switched on otherwise. The
  // Teams row follows the same rule as the switch.
  for (const auto& row : rows) {
    EXPECT_EQ(N::relayChannelSwitchIsEnabled(row.local, row.status), row.usable);
    EXPECT_EQ(N::shouldShowTeamsLifecycleRow(row.local, row.status), row.usable);
  }
  EXPECT_EQ(N::displayedWebexProfileEmail(std::string(" \n a@b.example \t")), "a@b.example");
  // An address of nothing but white space counts as none, so no blank text is displayed.
  EXPECT_EQ(N::displayedWebexProfileEmail(std::string(" \n ")), std::nullopt);
  EXPECT_EQ(N::displayedWebexProfileEmail(std::nullopt), std::nullopt);
}

TEST(NotificationsSettings, SystemFeedbackAndSwitch) {
  using Status = SystemNotificationAuthorizationStatus;
  // Unavailable and denied both give feedback, but only denied offers the settings, where the user
  // can change the answer.
  EXPECT_EQ(N::systemNotificationsFeedback(Status::unavailable)->offersNotificationSettings, false);
  EXPECT_EQ(N::systemNotificationsFeedback(Status::denied)->offersNotificationSettings, true);
  // These three states need no feedback, and the switch then depends only on the second argument,
  // which locks it when true.
  for (const auto status : {Status::unknown, Status::notDetermined, Status::authorized}) {
    EXPECT_FALSE(N::systemNotificationsFeedback(status));
    EXPECT_TRUE(N::systemLifecycleSwitchIsEnabled(status, false));
    EXPECT_FALSE(N::systemLifecycleSwitchIsEnabled(status, true));
  }
  // An unavailable system locks the switch even where the second argument would allow it.
  EXPECT_FALSE(N::systemLifecycleSwitchIsEnabled(Status::unavailable, false));
  EXPECT_FALSE(N::systemLifecycleSwitchIsOn(true, false));
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

TEST(GeneralAndPerformanceSettings, LoginFeedbackAndSpotlightRows) {
  namespace G = GeneralSettingsPresentation;
  using S = LoginItemServiceStatus;
  // Held as an optional because one row passes the same text as both the error and the expected
  // message.
  const std::optional<std::string> error = "Couldn’t add the app to Login Items. Open System Settings and try again.";
  // The two flags in the expected feedback are the orange colour and the button that opens System
  // Settings. A needed approval sets both, while a missing registration sets only the button.
  const struct {
    bool service;
    // This is the user's wish, not the actual state. With the wish off, a pending approval shows
    // nothing, but an error still does.
    bool enabled;
    S status;
    std::optional<std::string> error;
    std::optional<std::string> message;
    std::optional<G::LaunchAtLoginFeedback> shown;
  } rows[] = {
      // No service: secondary, nothing to open.
      {false, true, S::notFound, std::nullopt, "unavailable", G::LaunchAtLoginFeedback{"unavailable", false, false}},
      {true, true, S::notRegistered, std::nullopt, "not added", G::LaunchAtLoginFeedback{"not added", false, true}},
      {true, true, S::requiresApproval, std::nullopt, "approve", G::LaunchAtLoginFeedback{"approve", true, true}},
      {true, true, S::notFound, std::nullopt, "not found", G::LaunchAtLoginFeedback{"not found", false, true}},
      // An error shows orange with the button even while the wish is off.
      {true, false, S::enabled, error, error, G::LaunchAtLoginFeedback{*error, true, true}},
      {true, false, S::requiresApproval, std::nullopt, std::nullopt, std::nullopt},
      {true, true, S::enabled, std::nullopt, std::nullopt, std::nullopt},
  };
  // The message is printed on a failure to tell which row it was.
  for (const auto& row : rows)
    EXPECT_EQ(G::launchAtLoginFeedback(row.service, row.enabled, row.status, row.error, row.message), row.shown)
        << row.message.value_or("none");

  namespace P = PerformanceSettingsPresentation;
  // The row needs the first argument in every case. A system-wide disable then blocks it unless
  // the third argument offers a way back.
  EXPECT_TRUE(P::projectExclusionRowIsEnabled(true, false, false));
  EXPECT_FALSE(P::projectExclusionRowIsEnabled(true, true, false));  // disabled system-wide, no way back
  EXPECT_TRUE(P::projectExclusionRowIsEnabled(true, true, true));
  EXPECT_FALSE(P::projectExclusionRowIsEnabled(false, false, true));
  // The system-wide disable wins: project exclusions are reported as off although the second
  // argument asks for them. The same request without the disable reads as on.
  EXPECT_EQ(P::spotlightModeStatusValue(true, true), "project exclusions off, system-wide disable on");
  EXPECT_EQ(P::spotlightModeStatusValue(false, true), "project exclusions on, system-wide disable off");
  EXPECT_EQ(P::spotlightModeStatusValue(false, false), "project exclusions off, system-wide disable off");
}

}  // namespace
}  // namespace velmora::mac
