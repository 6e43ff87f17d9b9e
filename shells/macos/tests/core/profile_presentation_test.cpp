// The profile sheet's pure rules: the personal-information form and its "Save Changes" enabling,
// the change forms' focus-timed validation, the session and event presentation, the application
// version split, and reading attachments within the support budget.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/credential_change_form.hpp"
#include "account_profile/login_security_presentation.hpp"
#include "account/personal_information_form.hpp"
#include "account/support_attachment_files.hpp"
#include "account_devices/account_device_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

// Builds the account record that the form tests feed in. The id and email stay fixed so that just
// the names vary. Leaving out the display name stores nullopt, which makes the form derive one
// from the first and last names.
AccountUser userNamed(std::optional<std::string> first, std::optional<std::string> last,
                      std::optional<std::string> display = std::nullopt) {
  AccountUser user;
  user.id = "u1";
  user.email = "ada@example.com";
  user.firstName = std::move(first);
  user.lastName = std::move(last);
  user.displayName = std::move(display);
  return user;
}

TEST(PersonalInformationForm, DisplayNameFollowsTheNamesUntilTheUserTypesOne) {
  PersonalInformationForm form;
  form.synchronize(userNamed("Ada", "Lovelace"));
  EXPECT_EQ(form.displayName(), "Ada Lovelace");
  EXPECT_FALSE(form.isDisplayNameManuallyEdited());
  // Deriving a display name is not an edit: the account holds none, the form shows "Ada Lovelace",
  // and there is still nothing to save.
  EXPECT_FALSE(form.canSave(false));

  // The field keeps the blanks exactly as typed, while the derived name is built from the trimmed
  // parts, so "  Augusta " and "Lovelace" give "Augusta Lovelace" with one space between them.
  form.setFirstName("  Augusta ");
  EXPECT_EQ(form.firstName(), "  Augusta ");
  EXPECT_EQ(form.displayName(), "Augusta Lovelace");
  EXPECT_TRUE(form.canSave(false));
  // The flag alone turns saving off: the same valid edit that passes with false is refused with
  // true.
  EXPECT_FALSE(form.canSave(true));

  // A display name that differs from the suggestion counts as the user's own. From here on a
  // change of last name moves the suggestion to "Augusta King" and leaves the shown "Countess"
  // alone.
  form.setDisplayName("Countess");
  form.setLastName("King");
  EXPECT_EQ(form.suggestedDisplayName(), "Augusta King");
  EXPECT_EQ(form.displayName(), "Countess");

  // Typing the suggestion again (spaces and all) hands the display name back to the names.
  form.setDisplayName(" Augusta   King ");
  EXPECT_FALSE(form.isDisplayNameManuallyEdited());
  // Shows that the link works again: this change of last name reaches the display name, whereas
  // the earlier change to "King" did not.
  form.setLastName("Byron");
  EXPECT_EQ(form.displayName(), "Augusta Byron");
}

TEST(PersonalInformationForm, AStoredDisplayNameOfItsOwnIsKept) {
  PersonalInformationForm form;
  form.synchronize(userNamed("Ada", "Lovelace", "Countess"));
  // No setter has run yet, so the mark comes from synchronize itself: the stored "Countess"
  // differs from the derived "Ada Lovelace" and is taken as the user's own name.
  EXPECT_TRUE(form.isDisplayNameManuallyEdited());
  form.setFirstName("Augusta");
  EXPECT_EQ(form.displayName(), "Countess");
  // Emptying it differs from the suggestion and from what the account holds: saving is offered.
  form.setDisplayName("");
  EXPECT_TRUE(form.isDisplayNameManuallyEdited());
  EXPECT_TRUE(form.canSave(false));
}

// A disabled button can mean two things here. Added outer spaces normalise to the stored values,
// so nothing changed; the tab, the joiner and the over-long names are real changes but invalid.
// The limits are inclusive, 80 characters for a first name and 120 for a display name.
TEST(PersonalInformationForm, SaveChangesFollowsNormalisedValuesAndValidity) {
  const std::string eighty(80, 'a');
  struct Case {
    std::string what;
    std::string first;
    std::string last;
    // With nullopt the display name setter is not called and the name keeps following the others.
    // That keeps the 80-character case valid: 80 letters, a space and "Lovelace" make 89
    // characters, under the display limit of 120.
    std::optional<std::string> display;
    bool enabled;
  };
  const std::vector<Case> cases{
      {"only spaces added", " Ada  ", "Lovelace ", std::nullopt, false},
      {"inner spacing changed", "Ada", "Love  lace", "Ada  Love lace", true},
      {"a tab", "Ada\tB", "Lovelace", std::nullopt, false},
      {"a zero-width joiner", "Ada\u200D", "Lovelace", std::nullopt, false},
      {"80 characters", eighty, "Lovelace", std::nullopt, true},
      {"81 characters", eighty + "b", "Lovelace", std::nullopt, false},
      {"a display name of 120", "Ada", "Lovelace", std::string(120, 'd'), true},
      {"a display name of 121", "Ada", "Lovelace", std::string(121, 'd'), false},
  };
  for (const auto& c : cases) {
    // A new form for each case, because edits and the manual mark would otherwise carry over into
    // the next one.
    PersonalInformationForm form;
    form.synchronize(userNamed("Ada", "Lovelace"));
    form.setFirstName(c.first);
    form.setLastName(c.last);
    // Set after both names, so the typed text is compared with the final suggestion. "Ada  Love
    // lace" normalises to "Ada Love lace", which is what the names suggest by then.
    if (c.display) form.setDisplayName(*c.display);
    EXPECT_EQ(form.canSave(false), c.enabled) << c.what;
  }
  // "Love  lace" normalises to "Love lace": a real change, but only the inner spacing of the
  // display name is not one.
  PersonalInformationForm spacing;
  spacing.synchronize(userNamed("Ada", "Lovelace", "Ada Lovelace"));
  spacing.setDisplayName("Ada   Lovelace");
  EXPECT_FALSE(spacing.canSave(false));
}

TEST(PersonalInformationForm, TwoLongNamesDeriveA120CharacterDisplayName) {
  PersonalInformationForm form;
  form.synchronize(userNamed(std::string(80, 'f'), std::string(80, 'l')));
  // The full join would be 80 + 1 + 80 = 161 characters, so it is cut to 120: the whole first
  // name, the space and 39 letters of the last name. Without the cut, two valid names would derive
  // a display name that is too long to save.
  EXPECT_EQ(form.displayName(), std::string(80, 'f') + " " + std::string(39, 'l'));
  PersonalInformationForm empty;
  empty.synchronize(userNamed(std::nullopt, std::nullopt));
  EXPECT_EQ(empty.suggestedDisplayName(), "");
  // Absent names read as the default snapshot, so an account without names does not look edited
  // when it is loaded.
  EXPECT_EQ(empty.currentSnapshot(), PersonalInformationSnapshot{});
}

// A refresh can arrive while the user is typing. The form compares the incoming record with its
// own draft: if they differ and there are unsaved edits, the edits stay; if they match, the record
// becomes the new basis for comparison.
TEST(PersonalInformationForm, AChangedAccountKeepsUnsavedEditsUntilItHoldsThem) {
  PersonalInformationForm form;
  form.synchronize(userNamed("Ada", "Lovelace"));
  form.setFirstName("Augusta");
  // A refresh that does not hold the edits leaves them.
  form.accountUserChanged(userNamed("Ada", "Lovelace", "Ada L."));
  EXPECT_EQ(form.firstName(), "Augusta");
  EXPECT_TRUE(form.canSave(false));
  // The saved details arrive: the form takes them and nothing is left to save.
  form.accountUserChanged(userNamed("Augusta", "Lovelace", "Augusta Lovelace"));
  EXPECT_EQ(form.firstName(), "Augusta");
  // The first name reads the same as before the refresh, so this check is the one that shows the
  // basis moved: "Augusta" was a change against "Ada" and is none against the new record.
  EXPECT_FALSE(form.canSave(false));
  // Without edits, any change is taken.
  form.accountUserChanged(userNamed("Grace", "Hopper"));
  EXPECT_EQ(form.displayName(), "Grace Hopper");
}

// The form keeps the texts and the focus history, and validation works out messages and button
// states from them on each call. Messages depend on whether a field has been left, the buttons
// depend on the values alone.
TEST(CredentialChangeForm, MessagesWaitUntilAFieldIsLeftButButtonsDoNot) {
  using F = ProfileCredentialField;
  CredentialChangeForm form;
  // Focus has entered the field but not left it, so the bad address typed next gives no message
  // yet.
  form.recordFocusChange(F::newEmail);
  form.newEmail = "not an address";
  form.emailCurrentPassword = "secret";
  // Comparing with a default value checks all messages and both buttons in one go.
  EXPECT_EQ(form.validation("ada@example.com", false), ProfileCredentialValidation{});

  form.recordFocusChange(std::nullopt);
  auto v = form.validation("ada@example.com", false);
  EXPECT_EQ(v.newEmailErrorMessage, "Email cannot contain spaces.");
  form.newEmail = "  ADA@example.com ";
  v = form.validation("ada@example.com", false);
  EXPECT_EQ(v.newEmailErrorMessage, "Enter a different email address.");
  EXPECT_FALSE(v.canRequestEmailChange);
  form.newEmail = " grace@example.com ";
  v = form.validation("ada@example.com", false);
  EXPECT_EQ(v.newEmailErrorMessage, std::nullopt);
  EXPECT_TRUE(v.canRequestEmailChange);
  // The second argument blocks the request even though the address and password have just passed.
  EXPECT_FALSE(form.validation("ada@example.com", true).canRequestEmailChange);
  // Without a user record the address is never the current one.
  form.newEmail = "ada@example.com";
  EXPECT_TRUE(form.validation(std::nullopt, false).canRequestEmailChange);

  // Taking the change moves the password out of the form, so the secret does not linger there. The
  // address stays, and a retry needs just the password again.
  const auto taken = form.takeEmailChange();
  EXPECT_EQ(taken.currentPassword, "secret");
  EXPECT_EQ(form.emailCurrentPassword, "");
  EXPECT_EQ(form.newEmail, "ada@example.com");
}

TEST(CredentialChangeForm, PasswordMessagesAndConfirmationTiming) {
  using F = ProfileCredentialField;
  CredentialChangeForm form;
  form.recordFocusChange(F::newPassword);
  form.newPassword = std::string(14, 'p');
  // Moving straight from one field to the other counts as leaving the first, so the new password
  // may now show its message while the confirmation may not.
  form.recordFocusChange(F::confirmNewPassword);
  auto v = form.validation(std::nullopt, false);
  // Fourteen characters are one short of the minimum; the fifteen set further down are just
  // enough.
  EXPECT_EQ(v.newPasswordErrorMessage, "Use at least 15 characters.");
  EXPECT_EQ(v.passwordConfirmationErrorMessage, std::nullopt);  // never left yet

  form.newPassword = "   ";
  // Three blanks are also too short, so this shows that the blank check comes before the length
  // check.
  EXPECT_EQ(form.validation(std::nullopt, false).newPasswordErrorMessage, "Password cannot contain only spaces.");
  form.newPassword = std::string(15, 'p');
  // Going back to the first field is what counts as leaving the confirmation, and so its message
  // appears now.
  form.recordFocusChange(F::newPassword);
  v = form.validation(std::nullopt, false);
  EXPECT_EQ(v.newPasswordErrorMessage, std::nullopt);
  EXPECT_EQ(v.passwordConfirmationErrorMessage, "Confirm your new password.");
  form.confirmNewPassword = "different-password";
  EXPECT_EQ(form.validation(std::nullopt, false).passwordConfirmationErrorMessage, "Passwords do not match.");
  // Hidden while the confirmation has focus again.
  form.recordFocusChange(F::confirmNewPassword);
  // The two passwords still differ; focus hides the message and does not make the input valid.
  EXPECT_EQ(form.validation(std::nullopt, false).passwordConfirmationErrorMessage, std::nullopt);

  form.confirmNewPassword = form.newPassword;
  EXPECT_FALSE(form.validation(std::nullopt, false).canRequestPasswordChange);  // no current password
  form.passwordCurrentPassword = "current";
  EXPECT_TRUE(form.validation(std::nullopt, false).canRequestPasswordChange);

  // Unlike the email change, this empties all three fields and also forgets the focus and which
  // fields were left. If that history stayed, the emptied fields would show their messages at
  // once.
  const auto taken = form.takePasswordChange();
  EXPECT_EQ(taken.currentPassword, "current");
  EXPECT_EQ(taken.newPassword, std::string(15, 'p'));
  EXPECT_TRUE(form.newPassword.empty() && form.confirmNewPassword.empty() && form.passwordCurrentPassword.empty());
  EXPECT_EQ(form.focusedField(), std::nullopt);
  EXPECT_EQ(form.validation(std::nullopt, false), ProfileCredentialValidation{});
  // Visiting and leaving the emptied field shows its message again.
  form.recordFocusChange(F::newPassword);
  form.recordFocusChange(std::nullopt);
  EXPECT_EQ(form.validation(std::nullopt, false).newPasswordErrorMessage, "Enter a password.");
}

// Makes a session with a fixed creation time, so that tests differ just in id, state and whether
// it is the current one.
AccountLoginSecuritySession loginSession(std::string id, AccountLoginSecuritySessionState state, bool current = false) {
  AccountLoginSecuritySession s;
  s.id = std::move(id);
  s.state = state;
  s.current = current;
  s.createdAt = "2026-01-02T03:04:05Z";
  return s;
}

TEST(AccountLoginSecurityPresentation, FiltersKeepTheServiceOrder) {
  using S = AccountLoginSecuritySessionState;
  using namespace AccountLoginSecurityPresentation;
  const std::vector sessions{loginSession("a", S::expired), loginSession("b", S::revoked), loginSession("c", S::active),
                             loginSession("d", S::expired)};
  // Joins the ids into one string, so a single comparison checks both which sessions remain and
  // their order. The expired ones, "a" and "d", turn up under neither the active nor the revoked
  // filter.
  auto ids = [](const std::vector<AccountLoginSecuritySession>& list) {
    std::string out;
    for (const auto& s : list) out += s.id;
    return out;
  };
  EXPECT_EQ(ids(filteredSessions(sessions, SessionFilter::all)), "abcd");
  EXPECT_EQ(ids(filteredSessions(sessions, SessionFilter::active)), "c");
  EXPECT_EQ(ids(filteredSessions(sessions, SessionFilter::revoked)), "b");
  EXPECT_EQ(sessionFilterFromRawValue("Active"), SessionFilter::active);
  // The lookup is exact, including case, and an unknown value gives nullopt instead of a default
  // filter.
  EXPECT_EQ(sessionFilterFromRawValue("active"), std::nullopt);
}

TEST(AccountLoginSecurityPresentation, SessionTitlesAndSymbols) {
  using namespace AccountLoginSecurityPresentation;
  auto s = loginSession("a", AccountLoginSecuritySessionState::active);
  s.platform = "  MacOS ";
  s.appVersion = "3.1 (812)";
  // The platform is trimmed and given its usual spelling, and the build number in parentheses is
  // left out of the title.
  EXPECT_EQ(sessionTitle(s), "macOS \u00B7 Velmora 3.1");
  s.platform = "ChromeOS";
  s.appVersion = std::nullopt;
  // A platform without a known spelling is shown as it came. A missing version drops the separator
  // and the application part with it.
  EXPECT_EQ(sessionTitle(s), "ChromeOS");
  s.platform = "";
  s.appVersion = " ";
  EXPECT_EQ(sessionTitle(s), "Velmora session");

  struct Case {
    std::optional<std::string> platform;
    std::optional<std::string> kind;
    bool current;
    std::string symbol;
  };
  // Windows is found inside a longer text whatever its case. Elsewhere the device kind decides
  // when it is recognised, and the desktop symbol is the fallback, as for "server".
  const std::vector<Case> cases{
      {"Microsoft WINDOWS 11", std::nullopt, false, "pc"},
      {std::nullopt, "laptop", false, "macbook"},
      {std::nullopt, std::nullopt, false, "desktopcomputer"},
      {"linux", "server", false, "desktopcomputer"},
      {"macos", "macmini", false, "macmini"},
  };
  for (const auto& c : cases) {
    // One session is reused, so platform, kind and current state must all be set on each pass.
    s.platform = c.platform;
    s.deviceKind = c.kind;
    s.current = c.current;
    EXPECT_EQ(sessionSystemImageName(s, std::nullopt), c.symbol) << c.platform.value_or("-") << c.kind.value_or("-");
  }
  // The current session with no clue of its own goes by this computer's model.
  s.platform = std::nullopt;
  // The last case left a platform and a kind behind. Both must go, or they would decide the symbol
  // before the model is looked at.
  s.deviceKind = std::nullopt;
  s.current = true;
  EXPECT_EQ(sessionSystemImageName(s, std::string("MacBookPro18,3")), "macbook");
}

TEST(AccountLoginSecurityPresentation, EventsAndLocationLines) {
  using namespace AccountLoginSecurityPresentation;
  EXPECT_EQ(location("DE", 3320, "192.0.2.0/24"), "DE \u00B7 AS3320 \u00B7 192.0.2.0/24");
  // An empty country is skipped, but a network number of 0 is a value and is printed.
  EXPECT_EQ(location("", 0, std::nullopt), "AS0");
  // With no parts the result is nullopt and not an empty text, so a caller can put its own words
  // there, as the event row does.
  EXPECT_EQ(location(std::nullopt, std::nullopt, std::nullopt), std::nullopt);

  AccountLoginSecurityEvent event;
  event.id = "e";
  event.eventType = "session_refresh";
  // Case and outer whitespace in the outcome do not matter: this still counts as a success, and a
  // successful low-risk refresh is left out of the list.
  event.outcome = " SUCCEEDED\n";
  event.risk = "low";
  EXPECT_FALSE(shouldDisplayEvent(event));
  event.risk = "Elevated";
  EXPECT_TRUE(shouldDisplayEvent(event));
  EXPECT_EQ(eventMetadata(event), "No additional location signal");  // the row compares exactly
  event.risk = "elevated";
  EXPECT_EQ(eventMetadata(event), "Elevated risk");
  event.country = "FR";
  EXPECT_EQ(eventMetadata(event), "Elevated risk \u00B7 FR");

  EXPECT_EQ(eventTitle("session_refresh"), "Session Refresh");
  // Underscores separate the words, empty pieces are dropped, and each word gets a capital
  // followed by small letters.
  EXPECT_EQ(eventTitle("__login_FAILED"), "Login Failed");
  EXPECT_EQ(eventTitle(""), "");
}

TEST(AccountDeviceApplicationVersionPresentation, SplitsVersionAndBuild) {
  using P = AccountDeviceApplicationVersionPresentation;
  // A build is split off when a version, a space and a non-blank build in parentheses are all
  // there. "3.1(812)" lacks the space, "(812)" the version and "3.1 ( )" the build, so each stays
  // whole as the version text. Blank input gives neither part.
  const std::vector<std::pair<std::optional<std::string>, P>> cases{
      {std::nullopt, P{}},
      {"   ", P{}},
      {" 3.1 (812) ", P{"3.1", "812"}},
      {"3.1 (20260102030405)", P{"3.1", "20260102030405"}},
      {"3.1(812)", P{"3.1(812)", std::nullopt}},
      {"(812)", P{"(812)", std::nullopt}},
      {"3.1 ( )", P{"3.1 ( )", std::nullopt}},
      {"3.1 beta", P{"3.1 beta", std::nullopt}},
  };
  for (const auto& [raw, parts] : cases)
    EXPECT_EQ(AccountDeviceApplicationVersionPresentation::make(raw), parts) << raw.value_or("<none>");
}

// Uses real files in a temporary directory, because the checks depend on what kind of file the
// system reports and on how many bytes it yields.
class SupportAttachmentFiles : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, std::size_t size) {
    const auto path = dir.path() / name;
    testing::writeFile(path, std::string(size, 'x'));
    return path;
  }
  testing::TempDir dir;
  // Stands in for the system's type lookup. It knows just ".txt"; for other files the nullopt
  // makes the processor fall back to "application/octet-stream".
  SupportFileAttachmentProcessor::Platform platform{
      [](const std::filesystem::path& p) -> std::optional<std::string> {
        if (p.extension() == ".txt") return "text/plain";
        return std::nullopt;
      },
      [](const std::string&) { return std::nullopt; }};
};

TEST_F(SupportAttachmentFiles, TheBudgetHoldsAcrossABatchAndExactlyFiftyMiBPasses) {
  using namespace SupportFileAttachmentProcessor;
  using E = SupportFilePreparationError;
  // The remaining budget is signed because it can fall below zero, as the last check here does.
  const auto limit = static_cast<std::int64_t>(maximumTotalBytes);
  const auto exact = file("exact.bin", maximumTotalBytes);
  auto one = prepareFiles({exact}, limit, platform);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->front().data.size(), maximumTotalBytes);
  EXPECT_EQ(one->front().contentType, "application/octet-stream");

  EXPECT_EQ(prepareFiles({file("over.bin", maximumTotalBytes + 1)}, limit, platform).error(), E::attachmentsTooLarge);
  // Full: anything non-empty is refused, an empty file still fits.
  EXPECT_EQ(prepareFiles({file("one.txt", 1)}, 0, platform).error(), E::attachmentsTooLarge);
  EXPECT_TRUE(prepareFiles({file("empty.txt", 0)}, 0, platform).has_value());
  // Three of 20 MiB: the third breaks the budget and the batch is refused whole.
  const auto twenty = file("twenty.bin", 20 * 1'048'576);
  // Each file is 20,971,520 bytes. Two fit into the 52,428,800 of the budget, three make
  // 62,914,560. The same path given three times counts three times.
  EXPECT_EQ(prepareFiles({twenty, twenty, twenty}, limit, platform).error(), E::attachmentsTooLarge);
  // A negative budget is refused even with no files, so the budget is checked by itself and not
  // just when a file adds bytes.
  EXPECT_EQ(prepareFiles({}, -1, platform).error(), E::attachmentsTooLarge);
}

TEST_F(SupportAttachmentFiles, OnlyReadableRegularFilesAreAttachedAndAPipeDoesNotBlock) {
  using namespace SupportFileAttachmentProcessor;
  using E = SupportFilePreparationError;
  const auto target = file("notes.txt", 3);
  // The link points to a readable file, so its refusal is due to being a link and not to a missing
  // target.
  std::filesystem::create_symlink(target, dir.path() / "link.txt");
  std::filesystem::create_directory(dir.path() / "Tool.app");
  // Nobody opens the pipe for writing, so an ordinary blocking open for reading would hang here.
  // That the test ends at all is part of the check.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  std::vector<std::filesystem::path> bad{dir.path() / "link.txt", dir.path() / "Tool.app", dir.path() / "pipe",
                                         dir.path() / "missing.txt", "/dev/zero"};
  // The limit of 100 is not what stops these: "/dev/zero" never ends and would run into the size
  // error if its kind were not checked first.
  for (const auto& path : bad) EXPECT_EQ(readRegularFile(path, 100).error(), E::invalidFile) << path;

  const auto named = file("report (final).txt", 3);
  const auto hashes = file("###", 2);
  // The files hold 3 + 2 + 3 = 8 bytes. The repeated path gives a third entry, so duplicates are
  // kept, in the order given.
  auto batch = prepareFiles({named, hashes, named}, 100, platform);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0].displayName, "report _final_.txt");
  EXPECT_EQ((*batch)[0].uploadFilename, "report _final_.txt");
  EXPECT_EQ((*batch)[0].contentType, "text/plain");
  // Nothing in "###" survives the clean-up of the name, so a fixed name takes its place.
  EXPECT_EQ((*batch)[1].displayName, "attachment");
  // One bad file refuses the batch, although the first file was fine.
  EXPECT_EQ(prepareFiles({named, dir.path() / "pipe"}, 100, platform).error(), E::invalidFile);
}

TEST_F(SupportAttachmentFiles, MoreBytesThanTheReportedSizeAreCaughtWhileReading) {
  // A proc file is regular and reports size 0, then yields more: the same as a file that grew
  // after the size check. The reported size fits; the bytes that follow do not.
  using namespace SupportFileAttachmentProcessor;
  // Guards the premise of the test: if the reported size were not 0, the size check could refuse
  // the file before any reading.
  ASSERT_EQ(std::filesystem::file_size("/proc/self/maps"), 0u);
  EXPECT_EQ(readRegularFile("/proc/self/maps", 16).error(), SupportFilePreparationError::attachmentsTooLarge);
  // With 16 MiB allowed the same file is read in full, so a reported size of 0 is not a reason to
  // refuse it.
  EXPECT_TRUE(readRegularFile("/proc/self/maps", 1 << 24).has_value());
}

TEST_F(SupportAttachmentFiles, ACancelledPreparationReturnsNothing) {
  std::stop_source stop;
  // Stopping before the call makes the result independent of timing. One byte is well within the
  // budget of 10, so nothing else can fail first.
  stop.request_stop();
  EXPECT_EQ(SupportFileAttachmentProcessor::prepareFiles({file("a.txt", 1)}, 10, platform, stop.get_token()).error(),
            SupportFilePreparationError::cancelled);
}

}  // namespace
}  // namespace velmora::mac
