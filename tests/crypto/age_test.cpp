/*
 * Checks age encryption and decryption at the level of single bytes: key texts, chunk boundaries,
 * refusal of damaged files and exchange with the age command-line tools. Round trips run over
 * sizes around the chunk boundary, written both at once and in pieces. For layouts the encryptor
 * does not produce, craft builds a file by hand with the same primitives, so a test can break one
 * rule while the rest stays valid. Errors are compared by their exact text, which shows which
 * check refused the file.
 */
#include "crypto/age.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::crypto::age {
namespace {

using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Sizes on both sides of the 65,536-byte chunk edge, two exactly full chunks, and 1,048,577 bytes,
// which is 16 full chunks and one byte.
constexpr std::size_t kSizes[] = {0, 1, 65'535, 65'536, 65'537, 131'072, (1u << 20) + 1};

// The i / 7 term keeps chunks from looking alike. With i * 131 alone the bytes repeat every 256,
// so each 65,536-byte chunk would be the same and a swapped one would go unnoticed. As it is, byte
// 0 is 0 and byte 65,536 is 146.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

// Every call makes a fresh key pair, so a second call gives an identity that cannot open files
// made for the first.
Identity new_identity() { return *Identity::generate(); }

// Success becomes a text of its own, so a file that wrongly decrypts shows up as a mismatch
// instead of reading an error that is not there.
std::string error_of(const Identity& identity, std::string_view ciphertext) {
  const auto out = decrypt(identity, ciphertext);
  return out ? std::string("(decrypted)") : out.error().text();
}

// An age file written step by step from the format's description, with every chunk's final flag
// chosen by the test: the files our writer never makes.
struct Chunk {
  std::string plaintext;
  bool final_flag = false;
};
// body_size is the length of the wrapped file key: 16 key bytes plus a 16-byte tag make the valid
// 32. Any other value spoils the stanza before the header MAC is computed, so the MAC still
// matches and only the length is wrong.
std::string craft(const Recipient& recipient, const std::vector<Chunk>& chunks, std::size_t body_size = 32) {
  // The file key, ephemeral secret and payload nonce are fixed, so the same recipient and chunks
  // give the same bytes on each run.
  const SecretString file_key(std::string(16, '\x42'));
  const std::string ephemeral(32, '\x07');
  const auto share = x25519_public_key(ephemeral);
  const std::string share_bytes(share.begin(), share.end());
  const SecretString shared = *x25519(ephemeral, std::string(recipient.public_key.begin(), recipient.public_key.end()));
  // The salt is the ephemeral share followed by the recipient's key, in that order; the other way
  // round gives a different wrap key and the file key could not be unwrapped.
  const SecretString wrap =
      hkdf_sha256(shared.view(), share_bytes + std::string(recipient.public_key.begin(), recipient.public_key.end()),
                  "age-encryption.org/v1/X25519", 32);
  std::string body;
  ChaCha20Poly1305(wrap.view()).seal(std::array<unsigned char, 12>{}, file_key.view(), body);
  // 31 cuts the last byte of the tag and 33 adds a zero byte; 32 leaves the body as sealed.
  body.resize(body_size, '\0');
  std::string header = "age-encryption.org/v1\n-> X25519 " + text::base64_unpadded_encode(share_bytes) + "\n" +
                       text::base64_unpadded_encode(body) + "\n---";
  // The MAC covers the header up to and including "---". The space, the MAC itself and the newline
  // are added afterwards and are not covered.
  const auto mac = hmac_sha256(hkdf_sha256(file_key.view(), "", "header", 32).view(), header);
  header += " " + text::base64_unpadded_encode(std::string(mac.begin(), mac.end())) + "\n";
  const std::string nonce(16, '\x05');
  // The nonce is stored in the clear ahead of the chunks because the reader needs it to derive the
  // payload key.
  header += nonce;
  ChaCha20Poly1305 payload(hkdf_sha256(file_key.view(), nonce, "payload", 32).view());
  std::uint64_t counter = 0;
  for (const Chunk& chunk : chunks) {
    std::array<unsigned char, 12> chunk_nonce{};
    // Writes the counter big-endian, ending at byte 10: chunk 1 sets byte 10 to 1, and chunk 256
    // would set byte 9 to 1. Bytes 0 to 2 stay zero.
    for (int i = 0; i < 8; ++i) chunk_nonce[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
    // The flag is part of the nonce, so a chunk opens only when the reader assumes the same flag
    // that it was sealed with.
    chunk_nonce[11] = chunk.final_flag ? 1 : 0;
    payload.seal(chunk_nonce, chunk.plaintext, header);
    ++counter;
  }
  return header;
}

TEST(Age, KeyTextsRoundTripAndAcceptUpperCaseRecipients) {
  const Identity identity = new_identity();
  const std::string identity_text(identity.text().view());
  EXPECT_TRUE(identity_text.starts_with("AGE-SECRET-KEY-1"));
  // 32 key bytes take 52 characters of five bits each, plus 6 of checksum. With the 16-character
  // prefix that makes 74, and with "age1" it makes 62 for a recipient.
  EXPECT_EQ(identity_text.size(), 74u);
  const std::string recipient_text = identity.recipient().text();
  EXPECT_TRUE(recipient_text.starts_with("age1"));
  EXPECT_EQ(recipient_text.size(), 62u);
  EXPECT_EQ(Identity::parse(identity_text)->recipient().text(), recipient_text);

  std::string upper = recipient_text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto parsed = parse_recipient(upper);
  ASSERT_TRUE(parsed);
  // An upper-case recipient is accepted as a whole and written back in lower case.
  EXPECT_EQ(parsed->text(), recipient_text);

  // The first row puts one capital into otherwise lower-case text without changing its length; the
  // second replaces only the last character, which belongs to the checksum. The third is a valid
  // key text of the wrong kind.
  const struct {
    std::string text;
    std::string_view error;
  } refused[] = {
      {"age1" + recipient_text.substr(4, 10) + "Q" + recipient_text.substr(15), "invalid recipient: mixed case"},
      {recipient_text.substr(0, 61) + (recipient_text.back() == 'q' ? "p" : "q"), "invalid recipient: invalid checksum"},
      {std::string(identity_text), "invalid recipient: unexpected type"},
      {"age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq5ds5x9", "invalid recipient: invalid checksum"},
  };
  for (const auto& c : refused) EXPECT_EQ(parse_recipient(c.text).error().text(), c.error) << c.text;
  EXPECT_EQ(Identity::parse(recipient_text).error().text(), "invalid identity: unexpected type");
}

TEST(Age, RoundTripsEverySizeAcrossChunkBoundariesWhetherWrittenAtOnceOrInPieces) {
  const Identity identity = new_identity();
  for (const std::size_t size : kSizes) {
    const std::string plaintext = pattern(size);
    const std::string ciphertext = *encrypt(identity.recipient(), plaintext);
    // Rounds up, except that empty input still takes one chunk. 65,537 bytes need two.
    const std::size_t chunks = size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
    // Takes away everything up to the payload: 4 for the newline and dashes, 45 for a space, 43
    // MAC characters and a newline, and 16 for the nonce. Each chunk then adds a 16-byte tag, so
    // 65,537 bytes become 65,569.
    EXPECT_EQ(ciphertext.size() - ciphertext.find("\n---") - 4 - 45 - 16, size + 16 * chunks) << size;
    EXPECT_EQ(*decrypt(identity, ciphertext), plaintext) << size;

    // Odd pieces, and the sink's output in the order it came.
    std::string streamed;
    auto encryptor = *Encryptor::start(identity.recipient(), [&](std::string_view bytes) -> Status {
      streamed += bytes;
      return ok();
    });
    // Pieces of 40,000 do not line up with chunks: 65,537 bytes arrive as 40,000 and 25,537. For
    // size 0 nothing is written, and finish alone must produce a valid file.
    for (std::size_t at = 0; at < size; at += 40'000) ASSERT_TRUE(encryptor.write(std::string_view(plaintext).substr(at, 40'000)));
    ASSERT_TRUE(encryptor.finish());
    EXPECT_EQ(*decrypt(identity, streamed), plaintext) << size;
    // After finish the last chunk is already sealed, so more data is refused.
    EXPECT_FALSE(encryptor.write("late"));
  }
}

TEST(Age, RefusesTamperedAndMalformedFiles) {
  const Identity identity = new_identity();
  const Recipient recipient = identity.recipient();
  const std::string full(kChunkSize, 'a');
  // One byte past a full chunk, so the file ends in a sealed chunk of just 17 bytes: one of data
  // and 16 of tag. The cuts below rely on that length.
  const std::string two_chunks = *encrypt(recipient, pattern(kChunkSize + 1));
  const std::size_t mac_line = two_chunks.find("\n--- ") + 5;
  std::string flipped_mac = two_chunks;
  // Swaps one base64 letter for another, so the MAC line still parses and fails only when
  // compared.
  flipped_mac[mac_line + 3] = flipped_mac[mac_line + 3] == 'A' ? 'B' : 'A';
  std::string extra_stanza = two_chunks;
  extra_stanza.insert(two_chunks.find("\n---") + 1, "-> future-type arg\n\n");
  std::string flipped_ciphertext = two_chunks;
  // The fifth byte from the end lies in the tag of the last chunk.
  flipped_ciphertext[two_chunks.size() - 5] ^= 1;

  // Cutting 17 bytes removes the last chunk exactly, leaving a valid chunk without the final flag:
  // truncated. Cutting one byte damages its tag instead. Garbage after the short last chunk is
  // read as part of it and fails authentication, while bytes after a full final chunk are trailing
  // data. The +50 cut leaves one byte of the nonce.
  const struct {
    std::string_view name;
    std::string file;
    std::string_view error;
  } cases[] = {
      {"flipped MAC", flipped_mac, "header MAC mismatch"},
      {"an unknown stanza added after sealing", extra_stanza, "header MAC mismatch"},
      {"stanza body of 31 bytes", craft(recipient, {{"x", true}}, 31), "malformed X25519 stanza"},
      {"stanza body of 33 bytes", craft(recipient, {{"x", true}}, 33), "malformed X25519 stanza"},
      {"flipped payload byte", flipped_ciphertext, "failed to decrypt and authenticate payload chunk"},
      {"last chunk cut short", two_chunks.substr(0, two_chunks.size() - 1),
       "failed to decrypt and authenticate payload chunk"},
      {"cut after a chunk that is not the last", two_chunks.substr(0, two_chunks.size() - 17),
       "encrypted file is truncated"},
      {"no payload nonce", two_chunks.substr(0, two_chunks.find("\n---") + 50), "encrypted file is truncated"},
      {"header cut", two_chunks.substr(0, 30), "header is truncated"},
      {"a chunk after the final one", craft(recipient, {{full, true}, {"x", true}}),
       "trailing data after end of encrypted file"},
      {"the final flag on a chunk that is not the last", craft(recipient, {{full, true}, {full, false}, {"x", true}}),
       "trailing data after end of encrypted file"},
      {"an empty final chunk after a full one", craft(recipient, {{full, false}, {"", true}}), "final chunk is empty"},
      {"no final chunk at all", craft(recipient, {{full, false}}), "encrypted file is truncated"},
      {"trailing garbage", two_chunks + "garbage", "failed to decrypt and authenticate payload chunk"},
      {"armored", "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n",
       "armored age files are not supported"},
      {"another format", "age-encryption.org/v2\n", "not an age v1 file"},
      {"passphrase stanza", "age-encryption.org/v1\n-> scrypt c2FsdA 10\nYWJj\n--- AAAA\n",
       "passphrase-encrypted files are not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(identity, c.file), c.error) << c.name;

  // Well-formed files that are simply not for this identity, or that it can read.
  EXPECT_EQ(error_of(new_identity(), two_chunks), "no identity matched any of the recipients");
  // Shows that craft makes readable files when nothing is broken, so the refusals above come from
  // the change each row makes.
  EXPECT_EQ(*decrypt(identity, craft(recipient, {{full, false}, {"x", true}})), full + "x");
  // An empty final chunk is valid when it is the only one; the same chunk after a full one is
  // refused above.
  EXPECT_EQ(*decrypt(identity, craft(recipient, {{"", true}})), "");
}

TEST(Age, InteroperatesWithDebiansAgeBothWays) {
  if (!std::filesystem::exists("/usr/bin/age") || !std::filesystem::exists("/usr/bin/age-keygen")) {
    GTEST_SKIP() << "Debian's age is not installed";
  }
  TempDir dir;
  const Identity identity = new_identity();
  write_file(dir / "identity.txt", std::string(identity.text().view()) + "\n", 0600);
  // Both tools run through the shell, and a status of 0 means success. A failure ends the test
  // here, as the checks that follow would have no proper output to read.
  ASSERT_EQ(std::system(("age-keygen -y " + (dir / "identity.txt").string() + " > " + (dir / "recipient.txt").string())
                            .c_str()),
            0);
  EXPECT_EQ(read_file(dir / "recipient.txt"), identity.recipient().text() + "\n");
  for (const std::size_t size : kSizes) {
    const std::string plaintext = pattern(size);
    write_file(dir / "ours.age", *encrypt(identity.recipient(), plaintext));
    // First direction: our file, opened by the age tool. The files are reused for every size, so
    // ASSERT stops before a failed run could leave the previous size's output to be compared.
    ASSERT_EQ(std::system(("age -d -i " + (dir / "identity.txt").string() + " " + (dir / "ours.age").string() + " > " +
                           (dir / "theirs.out").string())
                              .c_str()),
              0)
        << size;
    EXPECT_EQ(read_file(dir / "theirs.out"), plaintext) << size;

    write_file(dir / "plain.in", plaintext);
    // The other direction: the tool encrypts to our recipient text and our decrypt opens the
    // result.
    ASSERT_EQ(std::system(("age -r " + identity.recipient().text() + " -o " + (dir / "theirs.age").string() + " " +
                           (dir / "plain.in").string())
                              .c_str()),
              0)
        << size;
    EXPECT_EQ(*decrypt(identity, read_file(dir / "theirs.age")), plaintext) << size;
  }
}

}  // namespace
}  // namespace velmora::crypto::age
