// The profile sheet's operations on the manual main actor with the real account client against
// the fake service: details and names, the photo chosen from a real image file, normalized by
// Qt's readers, uploaded, downloaded again under its revision and kept across a session rotation,
// and a photo from the service that lies about its size or its digest.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <nlohmann/json.hpp>

#include "account_client/account_http_transport.hpp"
#include "digest/sha256.hpp"
#include "platform/image_decoding/qt_image_decoding.hpp"
#include "store/account/account_profile.hpp"
#include "support/account_service.hpp"
#include "support/controller_context.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using testing::FakeAccountService;
using testing::TempDir;
using ProfileController = AccountProfileController;
using OpState = AccountProfileOperationState;

// The default user has no photo revision; the photo tests add one to a copy.
const JSON kUser = {{"id", "u1"}, {"email", "ada@example.com"}, {"password", "pw-1"}, {"first_name", "Ada"}};

// The scripted session belongs to u1, so a user passed in must keep that id for at-1 to lead to
// it.
JSON profileScript(JSON user = kUser) {
  return {{"users", {std::move(user)}},
          {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}}};
}

// Adds routes to the complete user and session script, so that a service given a new script still
// knows the account the harness is signed in with.
JSON withRoutes(JSON routes, JSON user = kUser) {
  JSON scripted = profileScript(std::move(user));
  scripted["routes"] = std::move(routes);
  return scripted;
}

// Encodes a picture of one colour in memory. The string is built with an explicit size because
// JPEG data contains zero bytes, which would cut short a string made from the pointer alone.
std::string jpeg(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(qRgb(40, 120, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "jpeg");
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Fields are built in order: the service first, then the trust in its CA file, then the signer and
// the session store. The harness answers the controller's Neighbours calls from plain fields, so a
// test changes the surroundings by assigning to them.
struct ProfileHarness : testing::ControllerContext, ProfileController::Neighbours {
  FakeAccountService service{profileScript()};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  std::shared_ptr<testing::SoftwareDeviceProofSource> signer = std::make_shared<testing::SoftwareDeviceProofSource>();
  AccountSessionStore sessions{"test", "test", AccountSessionStore::Mode::inMemory()};
  AccountAuthState state;
  bool recoveryDisabled = false;
  int validationRetries = 0;
  ProfileController* profile = nullptr;

  ProfileHarness() {
    const std::string origin = AccountClient::normalizedBaseURL(service.origin())->absoluteString;
    // The stored session carries the normalized origin, while the signed-in state below keeps the
    // service's own spelling of it.
    EXPECT_TRUE(sessions.writeSession({"at-1", "2030-01-01T00:00:00Z", "rt-1", "2030-02-01T00:00:00Z", std::nullopt, origin}));
    state = AccountAuthState{AccountAuthState::Authenticated{{service.origin(), {"u1", "ada@example.com"}, "2030-02-01T00:00:00Z"}}};
    profile = new ProfileController(context, *this, std::make_shared<QtImageDecoding>());
  }
  // The controller must outlive its tasks: they are cancelled and the actor is run until none is
  // left, then the owner is released, and the controller is deleted last.
  ~ProfileHarness() {
    profile->cancelAllTasks();
    actor.runUntil([&] { return profile->unfinishedTasks().empty(); }, 10s);
    owner.reset();
    delete profile;
  }

  const AccountAuthState& accountAuthState() const override { return state; }
  void setAccountAuthState(AccountAuthState next) override { state = std::move(next); }
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(TaskHandle) override {
    // The session is read anew for each operation, so a test that replaces it in the store changes
    // the token the next operation uses. A missing session or a client that cannot be made becomes
    // an ordinary operation failure.
    auto stored = sessions.readSession();
    auto client =
        AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer);
    if (!stored || !*stored || !client) co_return std::unexpected(AccountOperationFailure("No session."));
    co_return AccountOperationClientAndSession{std::make_shared<AccountClient>(std::move(*client)), **stored};
  }
  bool isAccountDeviceSessionRecoveryDisabled() const override { return recoveryDisabled; }
  // Only counts the calls, which lets tests see that a validation was asked for without one taking
  // place.
  void startAccountSessionValidationRetry() override { ++validationRetries; }
  // The interface method is const but hands out a mutable store. The cast is well defined because
  // the harness objects in these tests are not const.
  AccountSessionStore& accountSessionStore() const override { return const_cast<AccountSessionStore&>(sessions); }
  TelegramNotificationBindingState telegramBinding() const override { return binding; }
  std::optional<std::string> currentAccountDeviceID() const override { return deviceID; }
  const std::string& accountServerURL() const override { return serverURL; }
  TelegramNotificationBindingState binding;
  std::optional<std::string> deviceID;
  std::string serverURL = service.origin();

  // Three things must be at rest: the operation slot, the photo download and the photo
  // preparation. They are tracked separately, and an upload passes through more than one of them,
  // so waiting for the slot alone could stop too early.
  bool settle() {
    return actor.runUntil(
        [&] {
          return profile->accountProfileOperationState() == OpState::idle && !profile->isAccountProfilePhotoLoading() &&
                 !profile->isAccountProfilePhotoPreparing();
        },
        20s);
  }
  int requests(const std::string& method, const std::string& path) const {
    int n = 0;
    // The comparison yields 0 or 1, which is added to the count, so a request counts only when
    // both method and path match.
    for (auto& r : service.requests()) n += r["method"] == method && r["path"] == path;
    return n;
  }
  // The last request to the path wins, whatever its method, so this has to be read before a later
  // GET on the same path replaces a PATCH body. A path that was not requested gives null, and a
  // body that is not JSON gives a discarded value instead of an exception.
  JSON lastBody(const std::string& path) const {
    JSON body;
    for (auto& r : service.requests())
      if (r["path"] == path) body = JSON::parse(r["body"].get<std::string>(), nullptr, false);
    return body;
  }
};

TEST(StoreAccountProfile, DetailsAndNames) {
  ProfileHarness h;
  auto& p = *h.profile;
  p.loadAccountProfileDetails();
  ASSERT_TRUE(h.settle());
  ASSERT_TRUE(p.accountProfileDetails());
  EXPECT_EQ(p.accountProfile()->user.firstName, "Ada");
  EXPECT_EQ(p.accountProfile()->serverURL, h.service.origin());

  struct Case {
    std::string first, last, display;
    std::optional<std::string> message;
    JSON sent;
  };
  // The refused rows are one character over their limit: 80 for first and last name, 120 for the
  // display name. In the first row both names are too long, and the first name's message wins. In
  // the accepted rows names are trimmed, an empty display name is built from the other two ("  Ada
  // " and " Lovelace" give "Ada Lovelace"), and empty fields are sent as explicit nulls.
  const std::vector<Case> cases{
      {std::string(81, 'f'), std::string(81, 'l'), "", "First name must be 80 characters or fewer.", nullptr},
      {"Ada", std::string(81, 'l'), "", "Last name must be 80 characters or fewer.", nullptr},
      {"Ada", "", std::string(121, 'd'), "Display name must be 120 characters or fewer.", nullptr},
      {"  Ada ", " Lovelace", "", std::nullopt,
       {{"display_name", "Ada Lovelace"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}}},
      {"", "", "", std::nullopt, {{"display_name", nullptr}, {"first_name", nullptr}, {"last_name", nullptr}}},
  };
  for (const auto& c : cases) {
    // Counted anew for each row, since the accepted rows add requests: a refused row must leave
    // the number as it is, and an accepted one must raise it by exactly one.
    const int patches = h.requests("PATCH", "/v1/account/profile");
    p.updateAccountPersonalInformation(c.first, c.last, c.display);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(p.accountProfileErrorMessage(), c.message) << c.first;
    EXPECT_EQ(h.requests("PATCH", "/v1/account/profile"), patches + (c.message ? 0 : 1)) << c.first;
    if (!c.message) {
      EXPECT_EQ(h.lastBody("/v1/account/profile"), c.sent) << c.first;
    }
  }

  // A load started while a save runs takes the slot; the save's late answer is dropped.
  h.service.setScript(withRoutes({{{"method", "PATCH"}, {"path", "/v1/account/profile"}, {"status", 500}, {"delay_ms", 300}}}));
  p.updateAccountPersonalInformation("Grace", "", "");
  // The operation id tells who holds the slot. The load must replace it while the save's answer is
  // still held back for 300 ms; if that 500 were applied, its error would show up in the message
  // checked below.
  const auto saving = p.accountProfileOperationID();
  p.loadAccountProfileDetails();
  ASSERT_NE(p.accountProfileOperationID(), saving);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(p.accountProfileErrorMessage(), std::nullopt);

  // An unauthorized answer shows nothing and asks for the session to be validated, unless recovery is off.
  h.service.setScript(withRoutes({{{"path", "/v1/account/profile"}, {"status", 401}}}));
  p.loadAccountProfileDetails();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(p.accountProfileErrorMessage(), std::nullopt);
  EXPECT_EQ(h.validationRetries, 1);
  // With recovery disabled the same 401 must not ask for another validation, so the count stays at
  // 1.
  h.recoveryDisabled = true;
  p.loadAccountProfileDetails();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.validationRetries, 1);

  // The service's own error text is shown, but the access token it quotes is masked: "token at-1
  // broke" becomes "token [redacted] broke".
  h.service.setScript(withRoutes({{{"path", "/v1/account/profile"}, {"status", 500}, {"body", R"({"message":"token at-1 broke"})"}}}));
  p.loadAccountProfileDetails();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(p.accountProfileErrorMessage(), "token [redacted] broke");

  // Signed out, a load does not even take the slot, which is why the state is checked without
  // running the actor.
  h.state = AccountAuthState{AccountAuthState::Unauthenticated{}};
  p.loadAccountProfileDetails();
  EXPECT_EQ(p.accountProfileOperationState(), OpState::idle);
}

TEST(StoreAccountProfile, AChosenPhotoIsUploadedShownAndKeptAcrossASessionRotation) {
  ProfileHarness h;
  auto& p = *h.profile;
  h.setAccountAuthState(AccountAuthState{AccountAuthState::Authenticated{
      {h.service.origin(), {"u1", "ada@example.com", "Ada", {}, {}, std::nullopt, true}, "2030-02-01T00:00:00Z"}}});
  // The photo identity has to be refreshed after the state is set, because the photo operations
  // below take it and compare it with the current one.
  ASSERT_TRUE(p.refreshAccountProfilePhotoIdentity(*p.accountProfile()));
  const auto identity = p.currentAccountProfilePhotoIdentityForAction();
  ASSERT_TRUE(identity);

  const auto file = h.dir.path() / "photo.jpg";
  // Twice as wide as high and larger than the upload bound. The longer side is brought to 1,024
  // and the shape is kept, so 2,000 by 1,000 becomes the 1,024 by 512 checked below.
  testing::writeFile(file, jpeg(2'000, 1'000));
  p.prepareAndUpdateAccountProfilePhoto(file, *identity);
  EXPECT_TRUE(p.isAccountProfilePhotoPreparing());
  // A second choice during preparation is turned away with a message and does not disturb the
  // first; the single PUT counted below confirms it.
  p.prepareAndUpdateAccountProfilePhoto(file, *identity);
  EXPECT_EQ(p.accountProfilePhotoPreparationError(), "Wait for the current photo preparation to finish.");
  // Preparation comes before the upload and does not hold the operation slot, so the upload state
  // is awaited first and the end of the work after it.
  ASSERT_TRUE(h.actor.runUntil([&] { return p.accountProfileOperationState() == OpState::uploadingPhoto; }, 20s));
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(p.accountProfileErrorMessage(), std::nullopt);
  ASSERT_EQ(h.requests("PUT", "/v1/account/profile/photo"), 1);
  // The applied answer names the new revision; the photo is fetched under it and verified.
  const auto revision = p.accountProfile()->user.profilePhotoRevision;
  ASSERT_TRUE(revision);
  ASSERT_TRUE(p.accountProfilePhotoImage());
  // A revision is the SHA-256 of the photo's bytes in hex, so the image on show can be checked
  // against it directly.
  EXPECT_EQ(digest::sha256_hex(p.accountProfilePhotoImage()->data), *revision);
  EXPECT_EQ(p.accountProfilePhotoImage()->size, (ImageDimensions{1'024, 512}));
  EXPECT_EQ(h.requests("GET", "/v1/account/profile/photo"), 1);

  // A rotation of the stored session: a new generation, the photo kept without a download.
  auto stored = **h.sessions.readSession();
  auto rotated = stored;
  // Changing the refresh token alone is enough to give the session a new fingerprint, and with it
  // the photo identity a new generation.
  rotated.refreshToken = "rt-2";
  ASSERT_TRUE(h.sessions.replaceSession(stored, rotated));
  // The snapshot must be taken before the identity is refreshed and the profile state cleared,
  // because clearing drops the image and the snapshot is what brings it back.
  const auto snapshot = p.currentAccountProfilePhotoPresentationSnapshot();
  ASSERT_TRUE(p.refreshAccountProfilePhotoIdentity(*p.accountProfile()));
  EXPECT_NE(p.accountProfilePhotoIdentity()->sessionGeneration(), identity->sessionGeneration());
  EXPECT_FALSE(p.accountProfilePhotoRequestIdentityIsCurrent(*identity));
  p.clearAccountProfileState(true);
  EXPECT_FALSE(p.accountProfilePhotoImage());
  p.restoreAccountProfilePhotoPresentation(snapshot, *p.accountProfile());
  // The restored image already fits the user's revision, so reconciling without a retry starts no
  // download and the GET count stays at 1.
  p.reconcileAccountProfilePhoto(false);
  EXPECT_TRUE(p.accountProfilePhotoImage());
  EXPECT_FALSE(p.isAccountProfilePhotoLoading());
  EXPECT_EQ(h.requests("GET", "/v1/account/profile/photo"), 1);
  // The device-enrollment grant is no part of the session's fingerprint.
  auto enrolled = rotated;
  enrolled.deviceEnrollment = AccountDeviceEnrollmentGrant{"grant", "2030-01-01T00:10:00Z"};
  EXPECT_EQ(ProfileController::accountProfilePhotoSessionFingerprint(enrolled), ProfileController::accountProfilePhotoSessionFingerprint(rotated));
  EXPECT_NE(ProfileController::accountProfilePhotoSessionFingerprint(stored), ProfileController::accountProfilePhotoSessionFingerprint(rotated));

  // An upload for the old identity is refused; removal applies a user without a revision.
  p.prepareAndUpdateAccountProfilePhoto(file, *identity);
  EXPECT_EQ(p.accountProfileErrorMessage(), "The signed-in account changed. Choose the photo again.");
  p.deleteAccountProfilePhoto(*p.currentAccountProfilePhotoIdentityForAction());
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.requests("DELETE", "/v1/account/profile/photo"), 1);
  EXPECT_FALSE(p.hasAccountProfilePhoto());
  EXPECT_FALSE(p.accountProfilePhotoImage());
  const int deletes = h.requests("DELETE", "/v1/account/profile/photo");
  // There is no photo left to remove: the second call sends nothing and leaves no error.
  p.deleteAccountProfilePhoto(*p.currentAccountProfilePhotoIdentityForAction());
  EXPECT_EQ(h.requests("DELETE", "/v1/account/profile/photo"), deletes);
  EXPECT_EQ(p.accountProfileErrorMessage(), std::nullopt);
}

TEST(StoreAccountProfile, APreparationCancelledOrOvertakenUploadsNothing) {
  ProfileHarness h;
  auto& p = *h.profile;
  h.setAccountAuthState(AccountAuthState{AccountAuthState::Authenticated{
      {h.service.origin(), {"u1", "ada@example.com", "Ada", {}, {}, std::nullopt, true}, "2030-02-01T00:00:00Z"}}});
  p.refreshAccountProfilePhotoIdentity(*p.accountProfile());
  const auto identity = *p.currentAccountProfilePhotoIdentityForAction();
  const auto file = h.dir.path() / "photo.jpg";
  testing::writeFile(file, jpeg(4'000, 3'000));

  p.prepareAndUpdateAccountProfilePhoto(file, identity);
  // Cancelling does not lower the flag at once; it falls when the preparation reports back. A
  // cancelled preparation then ends without an error message.
  p.cancelAccountProfilePhotoPreparation();
  EXPECT_TRUE(p.isAccountProfilePhotoPreparing()) << "until the preparation reports back";
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(p.accountProfilePhotoPreparationError(), std::nullopt);

  // A name save that starts while the image is prepared wins the slot.
  h.service.setScript(withRoutes({{{"method", "PATCH"}, {"path", "/v1/account/profile"}, {"status", 500}, {"delay_ms", 1500}}}));
  p.prepareAndUpdateAccountProfilePhoto(file, identity);
  p.updateAccountPersonalInformation("Grace", "", "");
  // Waits for the preparation only. Settling would also wait for the save, and the point is what
  // happens while it runs.
  ASSERT_TRUE(h.actor.runUntil([&] { return !p.isAccountProfilePhotoPreparing(); }, 20s));
  EXPECT_EQ(p.accountProfilePhotoPreparationError(),
            "Another profile update started. Choose the photo again when it finishes.");
  // No PUT so far covers both cases, the cancelled preparation and the overtaken one.
  EXPECT_EQ(h.requests("PUT", "/v1/account/profile/photo"), 0);

  const auto text = h.dir.path() / "notes.txt";
  testing::writeFile(text, "not an image\n");
  // Lets the delayed save release the slot first, so that the next choice fails because of its
  // content and not because of another update.
  ASSERT_TRUE(h.settle());
  p.prepareAndUpdateAccountProfilePhoto(text, identity);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(p.accountProfilePhotoPreparationError(), "The selected image could not be decoded.");
}

std::string craftedPNG(std::uint32_t width, std::uint32_t height) {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::white);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "png");
  std::string png(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // The header's width and height rewritten (its CRC left wrong is the reader's to refuse; a
  // reader that trusted the header would allocate first).
  for (int i = 0; i < 4; ++i) {
    // In a PNG the signature and the header chunk's length and type fill the first 16 bytes; width
    // follows at 16 to 19 and height at 20 to 23, most significant byte first. For 30,000, which
    // is 0x7530, the four bytes are 00 00 75 30.
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  return png;
}

TEST(StoreAccountProfile, APhotoFromTheServiceIsShownOnlyWhenItsDigestAndBoundsHold) {
  struct Case {
    const char* name;
    std::string bytes;
    // When true, the revision is the digest of the very bytes served, so the digest check passes
    // and the refusal has to come from the size or the decoding.
    bool revisionOfBytes;
  };
  const std::string real = jpeg(64, 64);
  // The first photo is a valid picture under the wrong digest. The second claims 900 million
  // pixels, about 3.6 GB at four bytes each, from a file that holds only 8 by 8.
  const std::vector<Case> cases{
      {"another photo's digest", real, false},
      {"30,000 pixels a side", craftedPNG(30'000, 30'000), true},
      {"not an image", "plain text", true},
  };
  for (const auto& c : cases) {
    // A new harness for each case starts the request counts at zero and leaves no earlier attempt
    // behind.
    ProfileHarness h;
    auto& p = *h.profile;
    const std::string revision = c.revisionOfBytes ? digest::sha256_hex(c.bytes) : digest::sha256_hex("other");
    JSON user = kUser;
    // The same revision goes to the scripted user and to the signed-in state below, so both sides
    // agree on which photo is wanted.
    user["profile_photo_revision"] = revision;
    h.service.setScript(withRoutes(
        {{{"method", "GET"}, {"path", "/v1/account/profile/photo"}, {"status", 200},
          {"body_base64", QByteArray(c.bytes.data(), static_cast<qsizetype>(c.bytes.size())).toBase64().toStdString()}}},
        user));
    h.setAccountAuthState(AccountAuthState{AccountAuthState::Authenticated{
        {h.service.origin(), {"u1", "ada@example.com", "Ada", {}, {}, revision, true}, "2030-02-01T00:00:00Z"}}});
    p.refreshAccountProfilePhotoIdentity(*p.accountProfile());
    p.reconcileAccountProfilePhoto(false);
    ASSERT_TRUE(h.settle()) << c.name;
    EXPECT_FALSE(p.accountProfilePhotoImage()) << c.name;
    // The failed attempt is remembered by its key. That is what keeps the next reconcile from
    // fetching the same photo again, while passing true sets it aside.
    EXPECT_TRUE(p.accountProfilePhotoAttemptedKey()) << c.name;
    // Not fetched again until a details load (which retries).
    p.reconcileAccountProfilePhoto(false);
    EXPECT_FALSE(p.isAccountProfilePhotoLoading()) << c.name;
    p.reconcileAccountProfilePhoto(true);
    EXPECT_TRUE(p.isAccountProfilePhotoLoading()) << c.name;
    ASSERT_TRUE(h.settle()) << c.name;
    // The first fetch and the retry make two; the reconcile in between added none.
    EXPECT_EQ(h.requests("GET", "/v1/account/profile/photo"), 2) << c.name;
  }
}

// The fixed part of the id is 35 characters long, so n must be a single digit for the whole to be
// a valid UUID of 36.
JSON securityRequest(int n, const std::string& status = "pending_confirmation") {
  return {{"id", "00000000-0000-4000-8000-00000000000" + std::to_string(n)},
          {"kind", "email_change"},
          {"status", status},
          {"confirmations", JSON::array()},
          {"can_resend", true},
          {"can_cancel", true},
          {"created_at", "2026-01-01T00:00:00Z"},
          {"updated_at", "2026-01-01T00:00:00Z"},
          {"expires_at", "2026-01-02T00:00:00Z"}};
}

TEST(StoreAccountProfile, SecurityRequestsKeepAShortPendingList) {
  ProfileHarness h;
  auto& p = *h.profile;
  std::vector<std::string> ids;
  // Reduces each id to its last digit, at index 35, to keep the expected lists short. It reads the
  // profile details, so they must be loaded before it is called.
  const auto pendingIDs = [&] {
    ids.clear();
    for (const auto& r : p.accountProfileDetails()->pendingSecurityRequests) ids.push_back(r.id.substr(35));
    return ids;
  };
  // Input errors take no slot and send nothing; the first broken rule speaks.
  p.requestAccountEmailChange("", "not an address");
  EXPECT_TRUE(p.accountProfileErrorMessage());
  EXPECT_NE(p.accountProfileErrorMessage(), "Enter your current password.");
  // Here the order is the other way round: the missing current password is reported and the short
  // new one is not.
  p.requestAccountPasswordChange("", "short");
  EXPECT_EQ(p.accountProfileErrorMessage(), "Enter your current password.");
  p.resendAccountSecurityRequest("not-a-uuid");
  EXPECT_EQ(p.accountProfileOperationState(), OpState::idle);

  // Four pending: a new request goes first and the last one drops.
  h.service.setScript(withRoutes({{{"path", "/v1/account/profile/security-requests"}, {"status", 200},
                                   {"body", JSON{{"requests", {securityRequest(1), securityRequest(2, "completed"),
                                                               securityRequest(3), securityRequest(4), securityRequest(5),
                                                               securityRequest(6), securityRequest(7, "cancelled")}}}.dump()}},
                                  {{"path", "/v1/account/profile/email-change-requests"}, {"status", 200},
                                   {"body", JSON{{"request", securityRequest(8)}}.dump()}},
                                  {{"path", "/v1/account/profile/security-requests/00000000-0000-4000-8000-000000000003/cancel"},
                                   {"status", 200}, {"body", JSON{{"request", securityRequest(3, "cancelled")}}.dump()}}}));
  // The pending list is part of the profile details, so these are loaded before the requests are
  // refreshed.
  p.loadAccountProfileDetails();
  ASSERT_TRUE(h.settle());
  p.refreshAccountSecurityRequests();
  ASSERT_TRUE(h.settle());
  // Of seven requests, 2 is completed and 7 is cancelled. That leaves 1, 3, 4, 5 and 6, and the
  // list keeps the first four.
  EXPECT_EQ(pendingIDs(), (std::vector<std::string>{"1", "3", "4", "5"}));
  // The password is sent exactly as typed, so three spaces count as one. The address is trimmed,
  // but its capital letters are kept.
  p.requestAccountEmailChange("   ", " New@Example.com ");
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(p.accountProfileErrorMessage(), std::nullopt);
  EXPECT_EQ(h.lastBody("/v1/account/profile/email-change-requests"),
            (JSON{{"current_password", "   "}, {"new_email", "New@Example.com"}}));
  // Request 8 goes in front and 5 falls off the end, which keeps the list at four.
  EXPECT_EQ(pendingIDs(), (std::vector<std::string>{"8", "1", "3", "4"}));
  // The answer says 3 is cancelled, so it leaves the list. The gap is not filled: 5 was dropped
  // for good and returns only with another refresh.
  p.cancelAccountSecurityRequest("00000000-0000-4000-8000-000000000003");
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(pendingIDs(), (std::vector<std::string>{"8", "1", "4"}));
  // A copy, because merging changes the list it was read from. Merging a request already present
  // moves it to the front, and doing so twice must not list it twice.
  const auto four = p.accountProfileDetails()->pendingSecurityRequests[2];
  p.mergeAccountSecurityRequest(four);
  p.mergeAccountSecurityRequest(four);
  EXPECT_EQ(pendingIDs(), (std::vector<std::string>{"4", "8", "1"}));
}

TEST(StoreAccountProfile, SecurityAlertChannels) {
  ProfileHarness h;
  auto& p = *h.profile;
  using Phase = TelegramNotificationBindingPhase;
  struct Case {
    Phase phase;
    std::optional<std::string> device;
    std::string bindingID;
    const char* message;
  };
  // Each row has one thing wrong and the rest in order, so each message belongs to one check. A
  // device id or binding id of only whitespace is treated like a missing one.
  const Case refused[] = {
      {Phase::pending, "d1", "b1", "Connect Telegram in Settings first."},
      {Phase::connected, std::nullopt, "b1", "This Mac is still registering. Try again in a moment."},
      {Phase::connected, " \n", "b1", "This Mac is still registering. Try again in a moment."},
      {Phase::connected, "d1", "  ", "Reconnect Telegram in Settings before enabling security alerts."},
  };
  for (const auto& c : refused) {
    h.binding = {};
    h.binding.phase = c.phase;
    h.binding.clientID = "c1";
    h.binding.bindingID = c.bindingID;
    h.deviceID = c.device;
    // The refusal is immediate, so the message and the idle state are checked without running the
    // actor.
    p.linkTelegramToAccountSecurity();
    EXPECT_EQ(p.accountProfileErrorMessage(), c.message);
    EXPECT_EQ(p.accountProfileOperationState(), OpState::idle);
  }

  // An unlink answered while no details are held changes nothing.
  h.service.setScript(withRoutes({{{"method", "DELETE"}, {"path", "/v1/account/notification-bindings/telegram"}, {"status", 200},
                                   {"body", R"({"telegram":{"status":"not_connected"}})"}}}));
  // No details were loaded in this harness, so the answer has nothing to update and must not
  // create details of its own.
  p.unlinkTelegramFromAccountSecurity();
  ASSERT_TRUE(h.settle());
  EXPECT_FALSE(p.accountProfileDetails());

  // Relay switches carry the other channel as it is and skip what needs no change.
  auto details = [](const char* webex, const char* teams) {
    JSON d = {{"profile",
               {{"user", {{"id", "u1"}, {"email", "ada@example.com"}, {"profile_photo_revision", nullptr}}},
                {"current_email_verified", true},
                {"security_notifications",
                 {{"email", {{"status", "ready"}}}, {"telegram", {{"status", "not_connected"}}},
                  {"webex", {{"status", webex}}}, {"teams", {{"status", teams}}}}}}},
              {"pending_security_requests", JSON::array()}};
    return d.dump();
  };
  h.service.setScript(withRoutes({{{"method", "GET"}, {"path", "/v1/account/profile"}, {"status", 200},
                                   {"body", details("enabled", "disabled")}},
                                  {{"method", "PUT"}, {"path", "/v1/account/security/notification-channels"},
                                   {"status", 200}, {"body", details("enabled", "enabled")}}}));
  p.loadAccountProfileDetails();
  ASSERT_TRUE(h.settle());
  const int puts = h.requests("PUT", "/v1/account/security/notification-channels");
  // Webex is already enabled in the loaded details, so the call ends without taking the slot.
  p.setAccountSecurityRelayNotificationsEnabled(ServerLifecycleNotificationChannel::webex, true);
  EXPECT_EQ(p.accountProfileOperationState(), OpState::idle);
  p.setAccountSecurityRelayNotificationsEnabled(ServerLifecycleNotificationChannel::teams, true);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.requests("PUT", "/v1/account/security/notification-channels"), puts + 1);
  // One request carries both switches. Only teams was changed; webex is sent with its loaded
  // value, because leaving it out or sending false could alter a channel the user did not touch.
  EXPECT_EQ(h.lastBody("/v1/account/security/notification-channels"), (JSON{{"teams_enabled", true}, {"webex_enabled", true}}));
  // The new status comes from the PUT's answer, which replaces the details held so far.
  EXPECT_EQ(p.accountProfileDetails()->profile.securityNotifications.teams.status, AccountSecurityRelayChannelStatus::enabled);
}

TEST(StoreAccountProfile, ASupportRequestLeavesOnlyThroughTheDraftsSession) {
  ProfileHarness h;
  auto& p = *h.profile;
  const auto request =
      *AccountSupportRequest::make("Printer on fire", "It is on fire.", true, "ABCDEF01-2345-4678-89AB-CDEF01234567", {});
  // Runs one submission to its end on the manual actor. The result is optional so that the wait
  // can tell a submission still running from one that has failed.
  const auto submit = [&](const AccountSupportDraftContext& context) {
    std::optional<AccountOperationResult<AccountSupportRequestResponse>> result;
    startTask(h.actor, [&](TaskHandle task) -> Async<void> {
      auto sent = p.submitAccountSupportRequest(task, request, context);
      result = co_await sent;
    });
    h.actor.runUntil([&] { return result.has_value(); }, 20s);
    return *result;
  };
  // The context ties the draft to the session it was begun in, and the submissions below are
  // checked against it.
  const auto context = p.currentAccountSupportDraftContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->email, "ada@example.com");

  // The service parses the multipart body and finds every field it requires.
  const auto parsed = submit(*context);
  ASSERT_TRUE(parsed) << accountSecuritySafeMessage(parsed.error());
  EXPECT_EQ(parsed->referenceID, "SR-1");

  h.service.setScript(withRoutes({{{"path", "/support/app"}, {"status", 200},
                                   {"body", R"({"accepted":true,"reference_id":"SR-9","message":"Got Printer on fire."})"}}}));
  const auto accepted = submit(*context);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->referenceID, "SR-9");
  // The reply repeats the request's subject, "Printer on fire", and that part is masked before the
  // message is handed on.
  EXPECT_EQ(accepted->message, "Got [redacted].");
  EXPECT_EQ(h.requests("POST", "/support/app"), 2);

  // Status 200 is not enough: accepted must be true. The service's message is blank, so a fixed
  // text takes its place.
  h.service.setScript(withRoutes({{{"path", "/support/app"}, {"status", 200}, {"body", R"({"accepted":false,"message":"  "})"}}}));
  EXPECT_EQ(std::get<std::string>(submit(*context).error()), "Support could not accept the request.");

  h.service.setScript(withRoutes({{{"path", "/support/app"}, {"status", 401}}}));
  // A 401 comes back as its own kind of error and not as text, and it asks for the session to be
  // validated just as a profile load does.
  EXPECT_TRUE(isUnauthorized(submit(*context).error()));
  EXPECT_EQ(h.validationRetries, 1);

  // A session rotated since the draft began: refused, nothing sent.
  const auto stored = **h.sessions.readSession();
  auto rotated = stored;
  // User, server and refresh token are unchanged; a different access token alone is enough to make
  // the draft's context stale.
  rotated.accessToken = "at-2";
  ASSERT_TRUE(h.sessions.replaceSession(stored, rotated));
  const int sent = h.requests("POST", "/support/app");
  EXPECT_EQ(std::get<std::string>(submit(*context).error()),
            "The signed-in account changed. Close Support and open it again.");
  EXPECT_EQ(h.requests("POST", "/support/app"), sent);

  // The account is still signed in, but to a different server than the one now configured, so no
  // draft can begin.
  h.serverURL = "https://other.example";
  EXPECT_FALSE(p.currentAccountSupportDraftContext());
  h.state = AccountAuthState::unauthenticated();
  EXPECT_FALSE(p.currentAccountSupportDraftContext());
}

}  // namespace
}  // namespace velmora::mac
