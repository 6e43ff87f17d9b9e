// The byte-moving steps of a clone payload: age files that Debian's age reads and writes, digests
// taken while decrypting, Base64 in chunks that join up, and no partial output on any failure.

#include <gtest/gtest.h>

#include <cstdlib>

#include "account_clone/clone_fixture.hpp"
#include "account_clone/payload_crypto.hpp"
#include "crypto/age.hpp"
#include "text/base64url.hpp"
#include "transfer/primitives.hpp"

namespace velmora::transfer::clone_test {
namespace {

// Members are initialised in the order they are declared, so identity must stay first: the other
// two are derived from it. The secret is copied into a string because view() refers to a temporary
// that ends with the expression.
struct Keys {
  crypto::age::Identity identity = *crypto::age::Identity::generate();
  std::string recipient = identity.recipient().text();
  std::string secret = std::string(identity.text().view());
};

// With a path, the existence of that file is the cancel signal. Without one, a step runs to its
// end, which is what the round trips need.
AccountCloneProgressReporter quiet_reporter(std::optional<fs::path> cancel_file = std::nullopt) {
  return AccountCloneProgressReporter(std::move(cancel_file), false, AccountCloneProgressOperation::apply);
}

// Machines without the tool skip the interoperability test instead of failing it.
bool have_debian_age() { return fs::exists("/usr/bin/age") && fs::exists("/usr/bin/age-keygen"); }

TEST(ClonePayloadCrypto, ArchiveFilesRoundTripWithDebiansAge) {
  if (!have_debian_age()) GTEST_SKIP() << "Debian's age is not installed";
  testing::TempDir dir;
  const Keys keys;
  // 3 MiB and 17 bytes. age encrypts in 64 KiB chunks, so this gives 48 full chunks and a last one
  // of 17 bytes, which tests the short final chunk as well.
  const std::string plaintext = pseudo_random_bytes((3 << 20) + 17, 11);
  testing::write_file(dir / "clone.zip", plaintext);
  testing::write_file(dir / "identity.txt", keys.secret + "\n", 0600);
  auto reporter = quiet_reporter();
  // Encryption takes the opened archive and not its path, which lets it notice when the file has
  // changed since it was opened.
  const auto archive = SecureCloneArchiveFile::open(dir / "clone.zip");
  ASSERT_TRUE(archive);
  const auto written = encrypt_secure_file_with_progress(*archive, dir / "clone.age", keys.recipient, reporter);
  ASSERT_TRUE(written) << written.error().text();
  // This digest covers the ciphertext. The one returned by decryption further down covers the
  // plaintext.
  EXPECT_EQ(written->sha256, sha256_hex(testing::read_file(dir / "clone.age")));
  EXPECT_EQ(fs::status(dir / "clone.age").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // First direction: a separate implementation has to accept what this code writes. A shared
  // mistake in the encoder and decoder would go unnoticed in a round trip through this code alone.
  ASSERT_EQ(std::system(("age -d -i " + (dir / "identity.txt").string() + " -o " + (dir / "theirs.zip").string() + " " +
                         (dir / "clone.age").string())
                            .c_str()),
            0);
  EXPECT_EQ(testing::read_file(dir / "theirs.zip"), plaintext);

  // Second direction: a file written by the other tool, whose header was not made by this code,
  // has to decrypt here.
  ASSERT_EQ(std::system(("age -r " + keys.recipient + " -o " + (dir / "debian.age").string() + " " +
                         (dir / "clone.zip").string())
                            .c_str()),
            0);
  const auto decrypted = decrypt_file_with_progress(dir / "debian.age", dir / "ours.zip", keys.secret, reporter);
  ASSERT_TRUE(decrypted) << decrypted.error().text();
  // Digest and size are gathered while decrypting and compared with the original plaintext, so a
  // wrong count or a missed last chunk shows here.
  EXPECT_EQ(*decrypted, (FileDigest{sha256_hex(plaintext), plaintext.size()}));
  EXPECT_EQ(testing::read_file(dir / "ours.zip"), plaintext);
}

TEST(ClonePayloadCrypto, FailuresLeaveNoOutputAndNeverTouchAnExistingFile) {
  testing::TempDir dir;
  const Keys keys;
  // A valid identity that is not a recipient of the files below, so decryption fails on the key
  // match and not on the key's format.
  const Keys other;
  auto reporter = quiet_reporter();
  testing::write_file(dir / "empty.zip", "");
  const auto empty = SecureCloneArchiveFile::open(dir / "empty.zip");
  // Empty input is not an error: it gives a complete age file that decrypts to an empty string.
  ASSERT_TRUE(encrypt_secure_file_with_progress(*empty, dir / "empty.age", keys.recipient, reporter));
  EXPECT_EQ(*decrypt_bytes(testing::read_file(dir / "empty.age"), keys.secret), "");

  testing::write_file(dir / "clone.zip", pseudo_random_bytes(200'000, 3));
  testing::write_file(dir / "taken.age", "mine");
  const auto archive = SecureCloneArchiveFile::open(dir / "clone.zip");
  // An output path that exists is refused. The cleanup after a failure must not remove it either,
  // because this step did not create it; hence the check on its content.
  EXPECT_FALSE(encrypt_secure_file_with_progress(*archive, dir / "taken.age", keys.recipient, reporter));
  EXPECT_EQ(testing::read_file(dir / "taken.age"), "mine");
  EXPECT_THAT(encrypt_secure_file_with_progress(*archive, dir / "x.age", "age1nonsense", reporter).error().text(),
              ::testing::StartsWith("invalid recipient key: "));
  EXPECT_FALSE(fs::exists(dir / "x.age"));

  ASSERT_TRUE(encrypt_secure_file_with_progress(*archive, dir / "clone.age", keys.recipient, reporter));
  EXPECT_THAT(decrypt_file_with_progress(dir / "clone.age", dir / "wrong.zip", other.secret, reporter).error().text(),
              ::testing::StartsWith("failed to decrypt payload: "));
  EXPECT_FALSE(fs::exists(dir / "wrong.zip"));
  std::string truncated = testing::read_file(dir / "clone.age");
  // The 200,000 bytes fill three chunks of 65,536 and leave 3,392 for the last. Cutting 100 bytes
  // damages that last chunk, so the earlier ones still decrypt and output may already be on disk
  // when the error is found. The missing file below shows that it is removed.
  truncated.resize(truncated.size() - 100);
  testing::write_file(dir / "truncated.age", truncated);
  const auto cut = decrypt_file_with_progress(dir / "truncated.age", dir / "cut.zip", keys.secret, reporter);
  ASSERT_FALSE(cut);
  // A cut file is reported as an I/O error, unlike the wrong key above, which fails before any
  // content is decrypted.
  EXPECT_TRUE(cut.error().is<VelmoraError::Io>()) << cut.error().text();
  EXPECT_FALSE(fs::exists(dir / "cut.zip"));
  // The link leads to a file that decrypts well with this key, so it is refused for being a link.
  fs::create_symlink(dir / "clone.age", dir / "link.age");
  EXPECT_EQ(decrypt_file_with_progress(dir / "link.age", dir / "l.zip", keys.secret, reporter).error().text(),
            "clone payload path is not a regular file");
  EXPECT_THAT(decrypt_file_with_progress(dir / "clone.age", dir / "k.zip", "AGE-SECRET-KEY-1X", reporter).error().text(),
              ::testing::StartsWith("invalid device secret key: "));

  // The archive grew after it was pinned.
  testing::write_file(dir / "clone.zip", testing::read_file(dir / "clone.zip") + "x");
  // The archive was opened at 200,000 bytes, and one byte more is enough to refuse it.
  EXPECT_EQ(encrypt_secure_file_with_progress(*archive, dir / "grown.age", keys.recipient, reporter).error().text(),
            "clone archive changed after validation");
  EXPECT_FALSE(fs::exists(dir / "grown.age"));
}

TEST(ClonePayloadCrypto, TheCancelMarkerStopsAStepAtItsNextChunk) {
  testing::TempDir dir;
  const Keys keys;
  // 3 MiB spans many chunks, so there is a later chunk at which the marker can be noticed.
  testing::write_file(dir / "clone.zip", pseudo_random_bytes(3 << 20, 5));
  const auto archive = SecureCloneArchiveFile::open(dir / "clone.zip");
  // The output file is the marker: it exists from the step's first chunk on.
  auto encrypting = quiet_reporter(dir / "clone.age");
  EXPECT_EQ(encrypt_secure_file_with_progress(*archive, dir / "clone.age", keys.recipient, encrypting).error().text(),
            "account clone cancelled");
  // The output is also the marker, so removing it clears the way for the next encryption, which
  // would refuse an existing file.
  EXPECT_FALSE(fs::exists(dir / "clone.age"));
  auto plain = quiet_reporter();
  ASSERT_TRUE(encrypt_secure_file_with_progress(*archive, dir / "clone.age", keys.recipient, plain));
  // The same trick for decryption: the plaintext file stops the step that is writing it.
  auto decrypting = quiet_reporter(dir / "out.zip");
  EXPECT_EQ(decrypt_file_with_progress(dir / "clone.age", dir / "out.zip", keys.secret, decrypting).error().text(),
            "account clone cancelled");
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
}

TEST(ClonePayloadCrypto, Base64ChunksJoinToTheOnePassEncodingAndOnlyCanonicalTextDecodes) {
  auto reporter = quiet_reporter();
  // 1,048,576 is one more than a multiple of three, so the encoding ends in two padding signs.
  // Pieces must be cut at multiples of three bytes, or padding would appear in the middle and the
  // joined text would differ.
  const std::string bytes = pseudo_random_bytes(1'048'576, 9);
  const auto text = encode_base64_with_progress(bytes, reporter);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, text::base64_encode(bytes));
  EXPECT_EQ(*decode_base64_with_progress(*text, reporter), bytes);
  EXPECT_EQ(*encode_base64_with_progress("", reporter), "");
  // A line break inside the text, a length that is not a multiple of four, a character after the
  // padding and one padding sign too many. A lenient decoder might accept some of these, which
  // would give one ciphertext several spellings.
  for (const std::string& bad : {std::string("QUJD\nREVG"), std::string("QUJ"), std::string("QQ=A"), *text + "="}) {
    EXPECT_EQ(decode_base64_with_progress(bad, reporter).error().text(), "invalid clone ciphertext") << bad.substr(0, 12);
  }
}

}  // namespace
}  // namespace velmora::transfer::clone_test
