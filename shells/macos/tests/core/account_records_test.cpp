// The account layer's records: the signed-in user and pending logins, passkey messages, the legal
// documents with their revision checks, and support requests with their multipart body.

#include <gtest/gtest.h>

#include "account/account_user.hpp"
#include "account/legal_records.hpp"
#include "account/passkey_records.hpp"
#include "account/support_request.hpp"
#include "digest/sha256.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {
namespace {

// Hands the text to a record's own decode function; the return type follows from that function, so
// one helper serves all the records here.
template <class F>
auto decode(std::string_view text, F read) {
  return decodeDocument(text, read);
}

// A missing key and a key holding null mean different things for the photo: without the key the
// server is taken not to support photos, with null it supports them and the user has none.
TEST(AccountUserRecords, PhotoSupportFollowsThePresenceOfItsKey) {
  // The unknown key "extra" is ignored, and a null first name reads as absent.
  const auto without = decode(R"({"id":"u","email":"e@x.io","first_name":null,"extra":1})", AccountUser::decode);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->supportsProfilePhoto);
  EXPECT_EQ(without->firstName, std::nullopt);
  const auto withNull = decode(R"({"id":"u","email":"e@x.io","profile_photo_revision":null})", AccountUser::decode);
  ASSERT_TRUE(withNull);
  EXPECT_TRUE(withNull->supportsProfilePhoto);
  EXPECT_EQ(withNull->profilePhotoRevision, std::nullopt);
  // The e-mail address is required, and null does not stand in for it.
  EXPECT_FALSE(decode(R"({"id":"u"})", AccountUser::decode));
  EXPECT_FALSE(decode(R"({"id":"u","email":null})", AccountUser::decode));
}

TEST(AccountPendingLoginRecord, DecodesAndJudgesItsTimestamps) {
  // Just the fields the record is expected to need; the optional ones are left out so that their
  // absent state can be checked. An empty fallback_delivery object is enough.
  const std::string minimal =
      R"({"id":"p","status":"pending_step_up","expires_at":"2025-03-01T09:30:00Z","poll_after_seconds":3,)"
      R"("available_methods":["email","passkey"],"fallback_delivery":{}})";
  const auto login = decode(minimal, AccountPendingLogin::decode);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->secret, std::nullopt);
  EXPECT_EQ(login->emailResendsRemaining, std::nullopt);
  EXPECT_EQ(login->resendAvailableDate(), std::nullopt);
  // Dereferenced without a check because the timestamp above is well formed.
  const auto expiry = *login->expiryDate();
  // The expiry instant itself is excluded: one microsecond earlier the login still holds, at the
  // instant it no longer does.
  EXPECT_TRUE(login->isUnexpired(expiry - std::chrono::microseconds(1)));
  EXPECT_FALSE(login->isUnexpired(expiry));
  // A copy is changed so that the decoded record stays as it was.
  auto broken = *login;
  broken.expiresAt = "tomorrow";
  // An unreadable expiry counts as expired, even at a time an hour before the real one, so a
  // garbled timestamp cannot keep a login alive.
  EXPECT_FALSE(broken.isUnexpired(expiry - std::chrono::hours(1)));
  broken.emailResendAvailableAt = "soon";
  EXPECT_EQ(broken.resendAvailableDate(), std::nullopt);
  EXPECT_FALSE(decode(R"({"id":"p","status":"s","expires_at":"x","poll_after_seconds":3,"available_methods":[]})",
                      AccountPendingLogin::decode));
}

TEST(PasskeyRecords, Base64URLAndCarriedJSON) {
  namespace B = AccountPasskeyBase64URL;
  // One, two and three bytes become two, three and four characters, with no "=" padding added.
  EXPECT_EQ(B::encode("\x01"), "AQ");
  EXPECT_EQ(B::encode("\x01\x02"), "AQI");
  EXPECT_EQ(B::encode("\x01\x02\x03"), "AQID");
  // These bytes split into the six-bit values 62, 63 and 60, which are the two characters where
  // the URL alphabet differs from plain Base64, followed by "8".
  EXPECT_EQ(B::encode("\xfb\xff"), "-_8");
  // Decoding is more lenient than encoding: surrounding white space and padding are accepted.
  EXPECT_EQ(B::decode(" -_8= \n"), std::string("\xfb\xff"));
  EXPECT_EQ(B::decode(""), std::string());
  // A single character carries six bits, too few for one byte, so no input could have produced it.
  EXPECT_EQ(B::decode("A"), std::unexpected(AccountPasskeyModelError::invalidBase64URL));
  // The length of four is fine here; the "*" outside the alphabet is what gets refused.
  EXPECT_EQ(B::decode("AQ*D"), std::unexpected(AccountPasskeyModelError::invalidBase64URL));

  // The public key is free-form JSON which the record carries along instead of mapping it to
  // fields, so the kinds of its values have to survive decoding.
  const auto options = decode(R"({"challenge_id":"c","public_key":{"rpId":"x","n":[true,1]},"expires_at":"t"})",
                              AccountPasskeyLoginOptionsResponse::decode);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->mediation, std::nullopt);
  const auto* list = (*options->publicKey["n"]).arrayValue();
  // The accessor returns a null pointer when the value is of another kind, so this has to hold
  // before the elements are read.
  ASSERT_NE(list, nullptr);
  EXPECT_NE((*list)[0].boolValue(), nullptr);  // true stays a Boolean
  EXPECT_NE((*list)[1].numberValue(), nullptr);
  // The description hides the challenge and the key material but leaves the expiry readable.
  EXPECT_EQ(options->description(),
            "AccountPasskeyLoginOptionsResponse(challengeID: [redacted], publicKey: [redacted], expiresAt: t)");
  // A null public key is kept as a JSON null and does not fail the decoding, and the mediation
  // object encodes back to the same text, fraction included.
  const auto mediated = decode(R"({"challenge_id":"c","public_key":null,"mediation":{"a":[1.5]},"expires_at":"t"})",
                               AccountPasskeyLoginOptionsResponse::decode);
  ASSERT_TRUE(mediated);
  EXPECT_TRUE(mediated->publicKey.isNull());
  EXPECT_EQ(mediated->mediation->encodedJSON(), R"({"a":[1.5]})");

  const auto assertion = AccountPasskeyAssertionCredential::fromPlatform("id", "auth", "client", "sig");
  EXPECT_EQ(assertion.redactionSecrets().back(), "");
  EXPECT_EQ(assertion.type, "public-key");
  // An absent name is printed as nil, while the password is replaced, so describing the request
  // does not reveal it.
  EXPECT_EQ((AccountPasskeyRegistrationOptionsRequest{std::nullopt, "hunter2"}.description()),
            "AccountPasskeyRegistrationOptionsRequest(displayName: nil, currentPassword: [redacted])");
  const auto summary = decode(R"({"id":"k","rp_id":"r","created_at":"t"})", AccountPasskeyCredentialSummary::decode);
  ASSERT_TRUE(summary);
  // A backup state the server did not send stays unknown instead of turning into false.
  EXPECT_EQ(summary->backupState, std::nullopt);
}

// A document that passes every check, under the first-party host.
std::string documentJSON(const std::string& kind, const std::string& body, std::string digest = "") {
  // An empty digest asks for the right one, computed over the body before it is escaped; passing
  // another digest builds a document whose digest does not match.
  if (digest.empty()) digest = digest::sha256_hex(body);
  std::string escaped;
  // Line feeds are the one thing escaped, since a raw one is not allowed inside a JSON string. A
  // body with quotes or backslashes would need more than this.
  for (const char c : body) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  // The kind becomes the last part of the link's path, as in /velmora/terms/, and that is what
  // ties a document to its kind.
  return R"({"title":"Terms","version":"2026-08-17","url":"https://)" + AccountLegalWebsite::host() + "/velmora/" +
         kind + R"(/","body_sha256":")" + digest + R"(","body_markdown":")" + escaped + R"("})";
}

// The tail is joined directly to the host, so it may begin with a port as well as with a path.
Url firstParty(const std::string& tail) { return *Url::parse("https://" + AccountLegalWebsite::host() + tail); }

TEST(LegalRecords, RevisionChecksInTheirOrder) {
  using E = AccountLegalMetadataValidationError;
  const Url url = firstParty("/velmora/terms/");
  // Turns the result round for comparing: nothing when the metadata is accepted, the error
  // otherwise. No digest is passed here, so these cases concern the other fields.
  const auto check = [&](std::string title, std::string version, Url link, std::string body) {
    auto made = AccountLegalDocumentMetadata::make(std::move(title), std::move(version), std::move(link), std::move(body));
    return made ? std::optional<E>() : std::optional<E>(made.error());
  };
  // A title of 80 characters is the longest accepted; 81 is refused.
  EXPECT_EQ(check(std::string(80, 't'), "2026-08-17", url, "Body.\n"), std::nullopt);
  EXPECT_EQ(check(std::string(81, 't'), "2026-08-17", url, "Body.\n"), E::invalidTitle);
  EXPECT_EQ(check("Terms\t", "2026-08-17", url, "Body.\n"), E::invalidTitle);
  EXPECT_EQ(check("Terms", "-2026", url, "Body.\n"), E::invalidVersion);
  EXPECT_EQ(check("Terms", "1+2", url, "Body.\n"), E::invalidVersion);
  // The link has one permitted spelling: even the default port written out is refused, and so are
  // a query, a fragment and a path outside /velmora/.
  for (const char* tail : {":443/velmora/terms/", "/velmora/terms/?a", "/velmora/terms/#x", "/other/terms/"})
    EXPECT_EQ(check("Terms", "v1", firstParty(tail), "Body.\n"), E::unsafeURL) << tail;
  EXPECT_EQ(check("Terms", "v1", *Url::parse("http://" + AccountLegalWebsite::host() + "/velmora/terms/"), "B\n"),
            E::unsafeURL);
  // The scheme is compared without regard to case, so capitals do not make a link unsafe.
  EXPECT_EQ(check("Terms", "v1", *Url::parse("HTTPS://" + AccountLegalWebsite::host() + "/velmora/terms/"), "B\n"),
            std::nullopt);
  // A body must end in exactly one line feed and hold no carriage return, byte order mark, HTML or
  // control character, and it must not be blank. The mark's literal is split before "bom" because
  // "b" is a hexadecimal digit and would be read as part of the escape.
  for (const char* body : {"no final line feed", "two\n\n", "crlf\r\n", "\xEF\xBB\xBF" "bom\n", "<b>html</b>\n",
                           "bell\x07\n", "   \n"})
    EXPECT_EQ(check("Terms", "v1", url, body), E::invalidBody) << body;
  // The final line feed counts: 65,535 letters and the line feed make 65,536 bytes, which is
  // accepted, and one more letter is refused.
  EXPECT_EQ(check("Terms", "v1", url, std::string(65535, 'a') + "\n"), std::nullopt);
  EXPECT_EQ(check("Terms", "v1", url, std::string(65536, 'a') + "\n"), E::invalidBody);
  // Bare addresses, images, reference definitions, unclosed links, relative or script targets and
  // malformed mail addresses are all refused under one error.
  for (const char* body : {"See HTTP://example.com\n", "![i](https://a.example/i.png)\n", "   [ref]: https://a.example\n",
                           "[a](https://a.example\n", "[a](relative/path)\n", "[a](javascript:alert)\n",
                           "[m](mailto:a/b@example.com)\n", "[m](mailto:nobody)\n"})
    EXPECT_EQ(check("Terms", "v1", url, body), E::remoteResource) << body;
  // An inline link may lead to any https host, with port, query and fragment, and a mailto link
  // may name one plain address.
  EXPECT_EQ(check("Terms", "v1", url, "[a](https://any.example:8443/x?y#z) and [m](mailto:help@example.com)\n"),
            std::nullopt);
  // The digest's form is checked before the body, its value after.
  const auto upper = AccountLegalDocumentMetadata::make("Terms", "v1", url, std::string(64, 'A'), "<bad\n");
  // The body is unacceptable too, so getting the digest error proves which check runs first.
  EXPECT_EQ(upper.error(), E::invalidHash);
  // This digest has the right form but belongs to another text, so it gets as far as the
  // comparison of values.
  const auto other = AccountLegalDocumentMetadata::make("Terms", "v1", url, digest::sha256_hex("other\n"), "Body.\n");
  EXPECT_EQ(other.error(), E::hashMismatch);
}

TEST(LegalRecords, DocumentsKnowTheirKindsAndAcknowledgements) {
  const std::string terms = documentJSON("terms", "Terms text.\n");
  const std::string privacy = documentJSON("privacy", "Privacy text.\n");
  const auto documents =
      decode(R"({"terms_of_use":)" + terms + R"(,"privacy_policy":)" + privacy + "}", AccountLegalDocumentsResponse::decode);
  ASSERT_TRUE(documents) << documents.error().description;
  // Each document passes its own checks; just the slots are exchanged, so the mismatch can come
  // only from comparing link and slot.
  const auto swapped =
      decode(R"({"terms_of_use":)" + privacy + R"(,"privacy_policy":)" + terms + "}", AccountLegalDocumentsResponse::decode);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().description, "terms_of_use: Legal document links do not match their document kinds.");
  // The digest is well formed but is not the body's, and when decoding, that mismatch is reported
  // against the body.
  const auto unsafe = decode(documentJSON("terms", "Terms text.\n", std::string(64, '0')),
                             AccountLegalDocumentMetadata::decode);
  EXPECT_EQ(unsafe.error().description, "body_markdown: Legal document content is unsafe.");

  auto acknowledgement = AccountLegalAcknowledgement::of(*documents);
  EXPECT_TRUE(acknowledgement.isCurrent(*documents));
  // Both acknowledgements are needed: with the documents unchanged, clearing one flag makes the
  // whole record out of date.
  acknowledgement.privacyAcknowledged = false;
  EXPECT_FALSE(acknowledgement.isCurrent(*documents));

  // The terms are already acknowledged and the privacy policy is not, so the review should cover
  // the policy alone and leave the terms version empty.
  AccountLegalReviewStatus status{true, {"2026-08-17", true}, {"2026-08-17", false}};
  const auto review = AccountLegalReviewAcknowledgement::of(*documents, status);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->termsVersion, std::nullopt);
  EXPECT_EQ(review->privacyBodySHA256, documents->privacyPolicy().bodySHA256());
  EXPECT_TRUE(review->isCurrent(*documents, status));
  // With nothing left to acknowledge there is no review to make, and the one made earlier stops
  // being current although the documents did not change.
  status.privacyPolicy.acknowledged = true;
  EXPECT_FALSE(AccountLegalReviewAcknowledgement::of(*documents, status));
  EXPECT_FALSE(review->isCurrent(*documents, status));
  EXPECT_EQ(rawValue(AccountLegalDocumentDisplayState::updatedReviewRequired), "Updated \xE2\x80\x94 review required");
  EXPECT_EQ(legalDocumentDisplayState("Current"), AccountLegalDocumentDisplayState::current);
  // The displayed text is matched exactly, capitals included.
  EXPECT_EQ(legalDocumentDisplayState("current"), std::nullopt);
}

TEST(SupportRequest, BoundsEveryFieldBeforeEncoding) {
  using E = AccountSupportValidationError;
  const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // Gives the validation error or nothing. The defaults describe a confirmed request without
  // files, so a case states just what it varies.
  const auto make = [&](std::string subject, std::string message, bool confirmed = true,
                        std::vector<AccountSupportAttachment> files = {}) {
    auto made = AccountSupportRequest::make(subject, message, confirmed, id, std::move(files));
    return made ? std::optional<E>() : std::optional<E>(made.error());
  };
  // The subject limit counts UTF-8 bytes: 180 letters fit, while 179 letters and a two-byte é are
  // 180 characters but 181 bytes.
  EXPECT_EQ(make(std::string(180, 's'), "m"), std::nullopt);
  EXPECT_EQ(make(std::string(179, 's') + "\xC3\xA9", "m"), E::subjectTooLong);
  EXPECT_EQ(make("a\tb", "m"), E::invalidSubject);
  // Unlike the subject, the message may hold tabs and line breaks; the next-line control character
  // U+0085 is still refused.
  EXPECT_EQ(make("s", "line\tone\r\nline two"), std::nullopt);
  EXPECT_EQ(make("s", "next\xC2\x85line"), E::invalidMessage);
  EXPECT_EQ(make("s", "\n\n" + std::string(5000, 'm') + "\n\n"), std::nullopt);
  EXPECT_EQ(make("s", "m", false), E::submissionConfirmationRequired);
  // The request is also unconfirmed, so this shows that the subject is judged before the
  // confirmation.
  EXPECT_EQ(make("", "m", false), E::emptySubject);
  // Exactly 50 MiB in one file is accepted. The second file adds a single byte, so the limit
  // applies to the sum of the attachments and not to each file.
  std::vector<AccountSupportAttachment> full{{std::string(52'428'800, 'x'), "a.log", "text/plain"}};
  EXPECT_EQ(make("s", "m", true, full), std::nullopt);
  full.emplace_back("y", "b.log", "text/plain");
  EXPECT_EQ(make("s", "m", true, full), E::attachmentsTooLarge);

  using A = AccountSupportAttachment;
  // The folders are dropped, and é becomes one underscore although it takes two bytes.
  EXPECT_EQ(A::safeFilename("/Users/x/r\xC3\xA9sum\xC3\xA9.pdf"), "r_sum_.pdf");
  EXPECT_EQ(A::safeFilename("..."), "attachment");
  // The 300 characters are cut to 180 by shortening the name and keeping the extension: 176
  // letters and the four of ".log".
  EXPECT_EQ(A::safeFilename(std::string(296, 'l') + ".log"), std::string(176, 'l') + ".log");
  EXPECT_EQ(A::safeContentType("  Image/PNG "), "image/png");
  // A type with parameters is not trimmed down to its plain part; it falls back to the generic
  // type, as does one without a slash.
  EXPECT_EQ(A::safeContentType("text/plain; charset=utf-8"), "application/octet-stream");
  EXPECT_EQ(A::safeContentType("image"), "application/octet-stream");
}

TEST(SupportRequest, MultipartBodyIsExactAndBounded) {
  using E = AccountSupportMultipartEncodingError;
  const auto request = *AccountSupportRequest::make(" Subject ", "Text", true, "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                                    {AccountSupportAttachment("DATA", "a.txt", "text/plain")});
  const auto body = AccountSupportMultipartBody::encode(request, "B0und", 1 << 20);
  ASSERT_TRUE(body);
  // The body is compared byte for byte, which fixes the field order, the CRLF line ends and the
  // closing boundary. It also shows the subject trimmed and the request ID in lower case.
  EXPECT_EQ(*body,
            "--B0und\r\nContent-Disposition: form-data; name=\"subject\"\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nSubject\r\n"
            "--B0und\r\nContent-Disposition: form-data; name=\"text\"\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nText\r\n"
            "--B0und\r\nContent-Disposition: form-data; name=\"submissionConfirmed\"\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\ntrue\r\n"
            "--B0und\r\nContent-Disposition: form-data; name=\"requestID\"\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n6f9619ff-8b86-d011-b42d-00c04fc964ff\r\n"
            "--B0und\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\nContent-Type: "
            "text/plain\r\n\r\nDATA\r\n--B0und--\r\n");
  // The limit is inclusive: a body of exactly that size is returned, and one byte less is refused.
  EXPECT_EQ(AccountSupportMultipartBody::encode(request, "B0und", body->size()), body);
  EXPECT_EQ(AccountSupportMultipartBody::encode(request, "B0und", body->size() - 1), std::unexpected(E::bodyTooLarge));
  EXPECT_EQ(AccountSupportMultipartBody::encode(request, "_", 1 << 20), std::unexpected(E::invalidBoundary));
  EXPECT_EQ(AccountSupportMultipartBody::encode(request, std::string(71, 'b'), 1 << 20),
            std::unexpected(E::invalidBoundary));
  // "ATA" would be a valid boundary, but it occurs inside the attachment's "DATA", where it could
  // be mistaken for a separator.
  EXPECT_EQ(AccountSupportMultipartBody::encode(request, "ATA", 1 << 20), std::unexpected(E::boundaryCollision));
  // The limit itself is capped: 64 MiB and one byte is refused however small the body is. The
  // boundary is invalid as well, so the cap is checked first.
  EXPECT_EQ(AccountSupportMultipartBody::encode(request, "_", 67'108'865), std::unexpected(E::bodyTooLarge));
  // The counts are of the trimmed text, 7 bytes for "Subject", and no content or request ID
  // appears.
  EXPECT_EQ(request.description(),
            "AccountSupportRequest(subjectUTF8Bytes: 7, messageUTF8Bytes: 4, submissionConfirmed: true, requestID: "
            "[redacted], attachmentCount: 1, attachmentBytes: 4, content: [redacted])");
}

}  // namespace
}  // namespace velmora::mac
