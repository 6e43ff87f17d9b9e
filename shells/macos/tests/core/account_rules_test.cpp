// The account layer's input rules and guards: e-mail, password and name rules, the server URL
// rule, the origin policies, the account timestamps and the passkey payload redactor.

#include <gtest/gtest.h>

#include "account/account_input_validation.hpp"
#include "account/account_origin_policy.hpp"
#include "account/account_server_url.hpp"
#include "account/account_timestamps.hpp"
#include "account/passkey_payload_redactor.hpp"

namespace velmora::mac {
namespace {

TEST(AccountEmailValidator, FirstBrokenRuleDecides) {
  using E = AccountEmailValidationError;
  const std::string local64(64, 'a');
  // Adds up to the longest accepted address: 64 + 1 + 63 + 1 + 63 + 1 + 58 + 3 = 254, with the
  // local part and two labels at 64 and 63 characters.
  const std::string exactly254 = std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                 std::string(58, 'd') + ".io";
  // Guards the sum above, because a miscounted address would shift the boundary that the table
  // relies on.
  ASSERT_EQ(exactly254.size(), 254u);
  struct Case {
    std::string address;
    std::optional<E> error;
  };
  // Several addresses break more than one rule, and the expected error is that of the rule checked
  // first. In the last label, "c1" passes because it has two characters and is not all digits,
  // while "c" and "123" fail.
  const std::vector<Case> cases{
      {"  Mixed.Case@Example.COM \n", std::nullopt},
      {"", E::empty},
      {"   ", E::empty},
      {"j\xC3\xBCrgen@example.com", E::nonASCII},
      {"a\tb@example.com", E::controlCharacter},  // a tab is a control character first
      {"a b@example.com", E::whitespace},
      {exactly254, std::nullopt},
      {exactly254 + "x", E::tooLong},
      {"example.com", E::missingAtSign},
      {"a@@example.com", E::multipleAtSigns},
      {"@example.com", E::emptyLocalPart},
      {"a@", E::emptyDomain},
      {local64 + "a@example.com", E::localPartTooLong},
      {"first.last@example.com", std::nullopt},
      {".a@example.com", E::invalidLocalPart},
      {"a.@example.com", E::invalidLocalPart},
      {"a..b@example.com", E::invalidLocalPart},
      {"a\"b@example.com", E::invalidLocalPart},
      {"a,b@example.com", E::invalidLocalPart},
      {"a@-example.com", E::invalidDomain},
      {"a@example-.com", E::invalidDomain},
      {"a@example..com", E::invalidDomain},
      {"a@ex_ample.com", E::invalidDomain},
      {"a@example.c", E::invalidDomain},
      {"a@example.123", E::invalidDomain},
      {"a@example.c1", std::nullopt},
      {"a@example.com.", E::invalidDomain},
      {"a@localhost", E::invalidDomain},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountEmailValidator::validationError(c.address), c.error) << c.address;
  // Normalising trims the address but keeps its capitals.
  EXPECT_EQ(AccountEmailValidator::normalizedEmail("  Mixed.Case@Example.COM \n"), "Mixed.Case@Example.COM");
  // This variant expects an address already trimmed, so a leading space is an error here and not
  // something to remove.
  EXPECT_EQ(AccountEmailValidator::validationErrorForNormalizedEmail(" a@example.com"), E::whitespace);
  EXPECT_EQ(description(E::nonASCII), "Use an ASCII email address. International domains must use punycode form.");
  // Identity ignores case and surrounding white space, but both sides must be valid: an address
  // without a dotted domain does not even match itself.
  EXPECT_TRUE(AccountEmailValidator::matchesAccountIdentity(" A@Example.com", "a@example.COM\n"));
  EXPECT_FALSE(AccountEmailValidator::matchesAccountIdentity("a@localhost", "a@localhost"));
}

TEST(AccountPasswordValidator, CountsScalarsAndBytesAsTyped) {
  using E = AccountPasswordValidationError;
  std::string fourByteScalars;
  // Each emoji is one scalar of four bytes, so the 200 make 800 bytes; accepting them shows that
  // the upper limit of 256 counts scalars and not bytes.
  for (int i = 0; i < 200; ++i) fourByteScalars += "\xF0\x9F\x98\x80";
  // The accepted range runs from 15 to 256 scalars. Three spaces and eleven letters make 14 and
  // are too short, and 15 spaces are long enough but refused for being blank. The last case adds
  // 57 emoji, cut at a multiple of four bytes so that none is split.
  const std::vector<std::pair<std::string, std::optional<E>>> cases{
      {"", E::empty},
      {std::string(15, ' '), E::whitespaceOnly},
      {"   elevenchars", E::tooShort},
      {std::string(15, 'p'), std::nullopt},
      {std::string(256, 'p'), std::nullopt},
      {std::string(257, 'p'), E::tooLong},
      {fourByteScalars, std::nullopt},
      {fourByteScalars + fourByteScalars.substr(0, 4 * 57), E::tooLong},  // 257 scalars
  };
  for (const auto& [password, error] : cases) EXPECT_EQ(AccountPasswordValidator::validationError(password), error);
}

TEST(AccountPersonalNameFormatter, CollapsesWhiteSpaceAndRefusesControls) {
  namespace F = AccountPersonalNameFormatter;
  const std::string eighty(80, 'n');
  // The length would fit, so the tab is what gets refused; it is not treated as a space to
  // collapse.
  EXPECT_FALSE(F::isValidComponent(std::string(40, 'n') + "\t" + std::string(39, 'n')));
  // The length is judged after the run of spaces shrinks to one: 40 + 1 + 39 = 80 is accepted, and
  // 40 + 1 + 40 = 81 is not.
  EXPECT_TRUE(F::isValidComponent(std::string(40, 'n') + "     " + std::string(39, 'n')));
  EXPECT_FALSE(F::isValidComponent(std::string(40, 'n') + "     " + std::string(40, 'n')));
  EXPECT_FALSE(F::isValidComponent("Ann\xE2\x80\x8D"));  // zero-width joiner
  EXPECT_EQ(F::normalizedComponent("  Mary   Ann  "), "Mary Ann");
  EXPECT_EQ(F::normalizedComponent("   "), std::nullopt);
  // Two full names and a space would take 161 characters; the result is cut to 120, which leaves
  // 39 of the second name.
  EXPECT_EQ(F::derivedDisplayName(eighty, eighty), std::string(80, 'n') + " " + std::string(39, 'n'));
  // An invalid component is left out as a whole, and the other one still makes a name.
  EXPECT_EQ(F::derivedDisplayName(std::string("Ann\nMarie"), std::string("Lee")), "Lee");
  EXPECT_EQ(F::derivedDisplayName(std::nullopt, std::string(" ")), std::nullopt);
}

TEST(AccountServerURL, NormalisesToABareOrigin) {
  using E = AccountServerURLError;
  struct Case {
    std::string input;
    // Holds either the expected origin or the expected error, and the loop below chooses its
    // checks by which one it finds.
    std::variant<std::string, E> expected;
  };
  const std::vector<Case> cases{
      {"  HTTPS://Accounts.Example.COM/ \n", std::string("https://accounts.example.com")},
      {"https://accounts.example.com:443", std::string("https://accounts.example.com:443")},
      {"https://accounts.example.com//", std::string("https://accounts.example.com")},
      {"http://LocalHost:8080", std::string("http://localhost:8080")},
      {"http://127.0.0.1", std::string("http://127.0.0.1")},
      {"http://[::1]:9000", std::string("http://[::1]:9000")},
      {"", E::emptyServerURL},
      {" \n\t", E::emptyServerURL},
      {"https://accounts.example.com/v1", E::malformedServerURL},
      {"https://accounts.example.com?", E::malformedServerURL},
      {"https://accounts.example.com#top", E::malformedServerURL},
      {"https://user@accounts.example.com", E::malformedServerURL},
      {"accounts.example.com", E::malformedServerURL},
      {"ftp://accounts.example.com", E::malformedServerURL},
      {"https:///nohost", E::malformedServerURL},
      {"http://accounts.example.com", E::insecureServerURL},
      {"http://127.0.0.2", E::insecureServerURL},
  };
  for (const auto& c : cases) {
    const auto result = AccountServerURL::normalizedBaseURL(c.input);
    if (const auto* origin = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(result) << c.input;
      EXPECT_EQ(result->absoluteString, *origin);
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error(), std::get<E>(c.expected)) << c.input;
    }
  }
  const auto url = [](const char* text) { return *Url::parse(text); };
  EXPECT_TRUE(AccountServerURL::hasSameOrigin(url("https://A.example/x"), url("https://a.EXAMPLE")));
  // Ports are compared as written, so an implied 443 and a stated one are different origins, in
  // line with the normaliser keeping the port.
  EXPECT_FALSE(AccountServerURL::hasSameOrigin(url("https://a.example"), url("https://a.example:443")));
  EXPECT_FALSE(AccountServerURL::hasSameOrigin(url("http://a.example"), url("https://a.example")));
}

TEST(AccountOriginPolicy, EachBuildReachesOnlyItsOrigins) {
  using S = MacApplicationCodeSignatureStatus;
  using M = AccountRuntimeMode;
  // Production needs both flags clear and a Developer ID signature; the next three lines spoil one
  // condition at a time and end up disabled.
  EXPECT_EQ(AccountRuntimeBuildPolicy::evaluate(true, false, false, S::trustedDeveloperID), M::stableProduction);
  EXPECT_EQ(AccountRuntimeBuildPolicy::evaluate(true, false, false, S::adHoc), M::disabled);
  EXPECT_EQ(AccountRuntimeBuildPolicy::evaluate(true, true, false, S::trustedDeveloperID), M::disabled);
  EXPECT_EQ(AccountRuntimeBuildPolicy::evaluate(true, false, true, S::trustedDeveloperID), M::disabled);
  // With the first argument false, neither the flags nor the missing signature matter, and the
  // build gets local development.
  EXPECT_EQ(AccountRuntimeBuildPolicy::evaluate(false, true, true, S::unsignedInvalidOrUntrusted), M::localDevelopment);

  const std::string production = "https://accounts.example.com";
  using P = AccountOriginAccessPolicy;
  using R = AccountOriginAccessError;
  struct Case {
    P policy;
    std::string url;
    // A refusal can itself be a URL error or a policy error, so the table can say which of the two
    // layers turned the address away.
    std::variant<std::string, AccountOriginRefusal> expected;
  };
  // The URL is normalised before the policy is asked, so a malformed address is reported as such
  // even when accounts are disabled. Development takes literal loopback addresses and refuses the
  // name localhost, although the URL rule accepts it.
  const std::vector<Case> cases{
      {P::production, "HTTPS://ACCOUNTS.example.com/", production},
      {P::production, "https://accounts.example.com:8443", R::productionOriginRequired},
      {P::production, "https://accounts.example.com/v1", AccountServerURLError::malformedServerURL},
      {P::literalLoopbackDevelopment, "http://127.0.0.1:8080", std::string("http://127.0.0.1:8080")},
      {P::literalLoopbackDevelopment, "http://[::1]:8080", std::string("http://[::1]:8080")},
      {P::literalLoopbackDevelopment, "http://localhost:8080", R::literalLoopbackRequired},
      {P::disabled, production, R::untrustedBuild},
      {P::disabled, "not a url", AccountServerURLError::malformedServerURL},
  };
  for (const auto& c : cases) {
    const auto result = normalizedAllowedOrigin(c.policy, c.url, production);
    if (const auto* origin = std::get_if<std::string>(&c.expected)) {
      EXPECT_EQ(result, *origin) << c.url;
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error(), std::get<AccountOriginRefusal>(c.expected)) << c.url;
    }
  }
  // An unset production origin admits nothing.
  EXPECT_EQ(normalizedAllowedOrigin(P::production, production, "").error(),
            AccountOriginRefusal(R::productionOriginRequired));

  using PasskeyPolicy = std::expected<void, AccountPasskeyModelError>;
  // The relying party ID is trimmed and compared without regard to case. It must be the production
  // host itself: a subdomain is refused, and so is the right ID used with another server.
  EXPECT_EQ(AccountPasskeyOriginPolicy::validate(" ACCOUNTS.example.com\n", production, production), PasskeyPolicy());
  EXPECT_FALSE(AccountPasskeyOriginPolicy::validate("eu.accounts.example.com", production, production));
  EXPECT_FALSE(AccountPasskeyOriginPolicy::validate("accounts.example.com", "https://other.example", production));
}

TEST(AccountTimestamps, InternetDateTimesOnly) {
  const auto at = [](const char* text) { return parseAccountTimestamp(text); };
  // 11:30 at two hours ahead of UTC is 09:30 UTC, so the offset is applied and not just skipped.
  EXPECT_EQ(at("2025-03-01T09:30:00Z"), at("2025-03-01T11:30:00+02:00"));
  EXPECT_EQ(*at("2025-03-01T09:30:00.250Z") - *at("2025-03-01T09:30:00Z"), std::chrono::milliseconds(250));
  // Refused are a space for the "T", a missing time or offset, a day or hour that does not exist,
  // lower-case letters and a fraction without digits.
  for (const char* refused : {"2025-03-01 09:30:00Z", "2025-03-01", "2025-03-01T09:30:00", "2025-02-30T00:00:00Z",
                              "2025-03-01T24:00:00Z", "2025-03-01t09:30:00z", "2025-03-01T09:30:00.Z"})
    EXPECT_FALSE(at(refused)) << refused;
  // The flag is strict both ways: false refuses a fraction and true demands one, so accepting both
  // forms takes two attempts.
  EXPECT_FALSE(parseInternetDateTime("2025-03-01T09:30:00.250Z", false));
  EXPECT_FALSE(parseInternetDateTime("2025-03-01T09:30:00Z", true));
}

TEST(PasskeyPayloadRedactor, ScrubsCeremonyMaterialInJSONAndText) {
  using PasskeyPayloadRedactor::redactedMessage;
  // Valid JSON is written out again with its keys sorted, so the order changes even where nothing
  // is hidden. Neighbours such as "other" keep their values.
  EXPECT_EQ(redactedMessage(R"({"z":1,"response":{"signature":"c2ln","clientDataJSON":"Y2Q","other":"k"}})"),
            R"({"response":{"clientDataJSON":"[redacted]","other":"k","signature":"[redacted]"},"z":1})");
  // Key names match regardless of case and separators. A sensitive key loses its entire value,
  // here an object, and the search also goes into arrays.
  EXPECT_EQ(redactedMessage(R"({"Allow-Credentials":{"id":"abc"},"a":[{"User_Handle":"u"}]})"),
            R"({"Allow-Credentials":"[redacted]","a":[{"user_handle":"[redacted]"}]})");
  EXPECT_EQ(redactedMessage(R"({"b":2,"a":"https://x.example/y"})"), R"({"a":"https://x.example/y","b":2})");
  // In plain text the value runs on through Base64 characters and dots up to the space, and the
  // "=" after the name is rewritten as a colon.
  EXPECT_EQ(redactedMessage("bad challenge=abc+/=_-x.y here"), "bad challenge: [redacted] here");
  // The name has to stand as a word of its own, so a longer word that ends in it is left alone.
  EXPECT_EQ(redactedMessage("no mychallenge=abc here"), "no mychallenge=abc here");
  EXPECT_EQ(redactedMessage(R"(text "rawId" : "abc" end)"), R"(text "rawId":"[redacted]" end)");
  EXPECT_EQ(redactedMessage(R"("signature")"), R"("signature")");  // a JSON string is text
  // Nesting deeper than the walk goes is scrubbed as text, never walked.
  std::string deep(200000, '[');
  // The 200,000 open brackets must come back unchanged; walking them recursively could exhaust the
  // stack.
  EXPECT_EQ(redactedMessage(deep + R"("publicKey": "k")"), deep + R"("publicKey":"[redacted]")");
}

}  // namespace
}  // namespace velmora::mac
