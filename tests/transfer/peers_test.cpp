/*
 * Covers the list of trusted devices and the checks that lean on it. new_peer() makes a consistent
 * peer with fresh keys and info_of() turns it into the form a device publishes; tests then spoil
 * one property at a time and compare the exact message. Where several things are wrong at once,
 * the message shows which check runs first. The list is kept in trusted-peers.toml in the state
 * directory, and the tests that use it read it back or overwrite it there.
 */
#include "transfer/peers.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "crypto/age.hpp"
#include "support/temp_dir.hpp"
#include "text/hex.hpp"
#include "transfer/pairing.hpp"
#include "transfer/primitives.hpp"
#include "transfer/proofs.hpp"

namespace velmora::transfer {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The keys are random, so two calls with the same id give peers that conflict. The fingerprints
// are the SHA-256 of the public keys in their text form, so a test that changes a key has to
// change its fingerprint too unless the mismatch is what it wants.
TrustedPeer new_peer(std::string device_id, std::optional<std::string> label = std::nullopt) {
  TrustedPeer peer;
  peer.device_id = std::move(device_id);
  peer.label = std::move(label);
  peer.encryption_public_key = crypto::age::Identity::generate()->recipient().text();
  peer.signing_public_key_hex = ed25519_public_hex(crypto::random_secret(32)->view());
  peer.encryption_fingerprint = sha256_hex(peer.encryption_public_key);
  peer.signing_fingerprint = sha256_hex(peer.signing_public_key_hex);
  peer.trusted_at_unix_seconds = 100;
  return peer;
}

DevicePublicInfo info_of(const TrustedPeer& peer) {
  // Filled by position, so the order must follow the fields of DevicePublicInfo. The time of trust
  // is left out, as it is local to the list.
  return {peer.device_id, peer.label, peer.encryption_public_key, peer.signing_public_key_hex,
          peer.encryption_fingerprint, peer.signing_fingerprint};
}

TEST(TrustedPeers, PairingCodesHaveTheirShapeAndChangeWithEveryInput) {
  const std::string code = device_pairing_code("device", "age1abc", std::string(64, 'a'));
  // Four groups of four characters and three dashes make 19, with the dashes at 4, 9 and 14.
  ASSERT_EQ(code.size(), 19u);
  for (const std::size_t dash : {4u, 9u, 14u}) EXPECT_EQ(code[dash], '-');
  std::set<std::string> codes = {code};
  for (int i = 0; i < 200; ++i) {
    const std::string other = device_pairing_code("device-" + std::to_string(i), "age1abc", std::string(64, 'a'));
    // I, L, O and U are missing from the alphabet, which leaves 32 characters: 10 digits and 22
    // letters.
    EXPECT_EQ(other.find_first_of("ILOU"), std::string::npos) << other;
    EXPECT_EQ(other.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ-"), std::string::npos) << other;
    codes.insert(other);
  }
  codes.insert(device_pairing_code("device", "age1abd", std::string(64, 'a')));
  codes.insert(device_pairing_code("device", "age1abc", std::string(64, 'b')));
  // The first code, 200 from the loop and 2 from changing a single character in either key make
  // 203. A set drops duplicates, so one collision would lower the count.
  EXPECT_EQ(codes.size(), 203u);

  const TrustedPeer peer = new_peer("B");
  const std::string expected = device_pairing_code(peer.device_id, peer.encryption_public_key, peer.signing_public_key_hex);
  // Blanks around the code are ignored, but its case and its dashes must match exactly.
  EXPECT_TRUE(validate_peer_pairing_code(info_of(peer), " \t" + expected + "\n"));
  std::string lower = expected;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string undashed = expected;
  std::erase(undashed, '-');
  for (const std::string& wrong : {lower, undashed}) {
    EXPECT_EQ(validate_peer_pairing_code(info_of(peer), wrong).error().text(), "peer pairing code mismatch");
  }
}

TEST(TrustedPeers, PublicIdentitiesAreCheckedInOrder) {
  const TrustedPeer good = new_peer("B");
  std::string upper = good.encryption_public_key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_hex = good.signing_public_key_hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each call starts from a new copy of the good peer, so changes do not add up. The expected id
  // is "B" throughout.
  const auto with = [&](auto change) {
    DevicePublicInfo info = info_of(good);
    change(info);
    const Status checked = validate_public_device_info(info, "B");
    return checked ? std::string("(ok)") : checked.error().text();
  };
  EXPECT_EQ(with([](auto&) {}), "(ok)");
  EXPECT_EQ(with([](auto& i) { i.device_id = "C"; }), "transfer relay returned a different device id");
  EXPECT_EQ(with([](auto& i) { i.display_name = "tab\there"; }), "transfer relay returned an invalid device label");
  EXPECT_EQ(with([](auto& i) { i.encryption_public_key = "age1nope"; }), "peer encryption public key is invalid");
  // An age key in upper case can still be parsed, so it passes the check that refuses "age1nope"
  // and fails on its form.
  EXPECT_EQ(with([&](auto& i) { i.encryption_public_key = upper; }), "peer encryption public key is not canonical");
  EXPECT_EQ(with([&](auto& i) { i.signing_public_key_hex = upper_hex; }), "peer signing public key is invalid");
  // 64 lower-case hex digits, so the form is right and the key is refused for its value.
  EXPECT_EQ(with([](auto& i) { i.signing_public_key_hex = "02" + std::string(62, '0'); }),
            "peer signing public key is invalid");
  // Both fingerprints are malformed and the encryption one is reported, so it is checked first.
  EXPECT_EQ(with([](auto& i) { i.encryption_fingerprint = "x"; i.signing_fingerprint = "y"; }),
            "peer encryption fingerprint is invalid");
  // The length is right but the letters are upper case, which makes the form invalid. In lower
  // case, as in the next cases, the form passes and the comparison with the key fails.
  EXPECT_EQ(with([](auto& i) { i.signing_fingerprint = std::string(64, 'A'); }), "peer signing fingerprint is invalid");
  EXPECT_EQ(with([](auto& i) { i.encryption_fingerprint = std::string(64, 'a'); }),
            "peer encryption fingerprint does not match its public key");
  EXPECT_EQ(with([](auto& i) { i.signing_fingerprint = std::string(64, 'a'); }),
            "peer signing fingerprint does not match its public key");
  // An empty label is allowed, unlike one with a control character.
  EXPECT_EQ(with([](auto& i) { i.display_name = ""; }), "(ok)");
}

TEST(TrustedPeers, PersistingAddsSortsRefreshesAndRefusesConflicts) {
  TempDir dir;
  const auto state = dir / "state";
  // Neither the file nor its directory exists yet, and that counts as an empty list, not as an
  // error.
  EXPECT_TRUE(load_trusted_peers(state)->empty());
  const TrustedPeer b = new_peer("b-device", "B");
  const TrustedPeer a = new_peer("a-device");
  // "b-device" goes in first, so finding "a-device" at index 0 afterwards shows that the list is
  // sorted by id.
  ASSERT_TRUE(persist_trusted_peer(state, b));
  const auto both = *persist_trusted_peer(state, a);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].device_id, "a-device");
  EXPECT_EQ(*load_trusted_peers(state), both);
  struct stat st {};
  ASSERT_EQ(::stat((state / "trusted-peers.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same id with the same keys is a refresh: label and time are replaced in the existing entry
  // and no second one is added.
  TrustedPeer relabelled = b;
  relabelled.label = "renamed";
  relabelled.trusted_at_unix_seconds = 200;
  const auto refreshed = *persist_trusted_peer(state, relabelled);
  EXPECT_EQ(refreshed[1], relabelled);

  // Compared at the end, to show that none of the refused peers touched the file.
  const std::string before = read_file(state / "trusted-peers.toml");
  // The known id with new keys is a conflict. Overwriting the entry would let another device take
  // over a trusted name.
  TrustedPeer changed = new_peer("b-device");
  EXPECT_EQ(persist_trusted_peer(state, changed).error().text(), "trusted peer identity conflict for device b-device");
  TrustedPeer reused = new_peer("c-device");
  // The fingerprint is copied along with the key, so the peer is consistent in itself and is
  // refused because another id already holds that key.
  reused.signing_public_key_hex = a.signing_public_key_hex;
  reused.signing_fingerprint = a.signing_fingerprint;
  EXPECT_EQ(persist_trusted_peer(state, reused).error().text(), "trusted peers file contains duplicate identities");
  EXPECT_EQ(persist_trusted_peer(state, new_peer("d", "line\nfeed")).error().text(), "trusted peer label is invalid");
  EXPECT_EQ(read_file(state / "trusted-peers.toml"), before);
}

TEST(TrustedPeers, LoadingRefusesFilesItDidNotWrite) {
  TempDir dir;
  const auto state = dir / "state";
  const TrustedPeer a = new_peer("a");
  ASSERT_TRUE(persist_trusted_peer(state, a));
  const auto file = state / "trusted-peers.toml";
  const std::string good = read_file(file);
  const auto error_of = [&](const std::string& text) {
    write_file(file, text, 0600);
    const auto loaded = load_trusted_peers(state);
    return loaded ? std::string("(loaded)") : loaded.error().text();
  };
  std::string upper = good;
  // The key was lower case, so after this it breaks the expected form and no longer matches its
  // fingerprint.
  upper.replace(upper.find(a.signing_public_key_hex), 2, "AB");
  std::string twice = good + "\n" + good.substr(0);
  // rfind picks the entry in the second copy, and 15 is the length of device_id = "a" with its
  // quotes. The two entries then differ in id but share their keys.
  twice.replace(twice.rfind("device_id = \"a\""), 15, "device_id = \"z\"");
  // Text added at the end belongs to the last peer's table. An unknown key is tolerated there,
  // while a second device_id further down is a repeated key, which TOML forbids.
  EXPECT_EQ(error_of(good + "unknown = 1\n"), "(loaded)");
  EXPECT_EQ(error_of(upper), "trusted peers file is corrupt");
  EXPECT_EQ(error_of(twice), "trusted peers file contains duplicate identities");
  EXPECT_EQ(error_of("peers = 3\n"), "trusted peers file is corrupt");
  EXPECT_EQ(error_of(good + "device_id = \"again\"\n"), "trusted peers file is corrupt");
  // With "#" and the newline the file has exactly 1,048,576 bytes and still loads. One more x
  // takes it over the limit.
  const std::string padding(1'048'576 - good.size() - 2, 'x');
  EXPECT_EQ(error_of(good + "#" + padding + "\n"), "(loaded)");
  EXPECT_EQ(error_of(good + "#" + padding + "x\n"), "trusted peers file is too large");

  // The content is good again, so the load succeeds and narrows the mode to 0600, while a second
  // hard link is refused.
  write_file(file, good, 0644);
  ASSERT_TRUE(load_trusted_peers(state));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::filesystem::create_hard_link(file, dir / "link");
  EXPECT_EQ(load_trusted_peers(state).error().text(), "trusted peers file has an unsafe link count");
}

TEST(TrustedPeers, SendersAndRecipientsMustBeTrusted) {
  const TrustedPeer a = new_peer("a");
  const std::vector<TrustedPeer> peers = {a};
  TransferManifest manifest;
  manifest.signed_payload.sender_device_id = "a";
  manifest.sender_signing_public_key_hex = a.signing_public_key_hex;
  manifest.sender_encryption_public_key = a.encryption_public_key;
  EXPECT_EQ(ensure_trusted_sender(peers, manifest)->device_id, "a");
  manifest.signed_payload.sender_device_id = "x";
  EXPECT_EQ(ensure_trusted_sender(peers, manifest).error().text(),
            "sender x is not trusted; run transfer trust-device with the peer's out-of-band pairing code");
  manifest.signed_payload.sender_device_id = "a";
  // The id and the signing key still match, so the encryption key alone causes this refusal.
  manifest.sender_encryption_public_key = new_peer("n").encryption_public_key;
  EXPECT_EQ(ensure_trusted_sender(peers, manifest).error().text(), "sender encryption key mismatch for device a");
  // Both keys are wrong now, and the message names the signing key because it is compared first.
  manifest.sender_signing_public_key_hex = std::string(64, 'f');
  EXPECT_EQ(ensure_trusted_sender(peers, manifest).error().text(), "sender signing key mismatch for device a");

  EXPECT_TRUE(validate_recipient_trust(peers, info_of(a), std::nullopt));
  DevicePublicInfo swapped = info_of(a);
  swapped.encryption_public_key = new_peer("n").encryption_public_key;
  // The expected fingerprint is that of the trusted key, yet it does not help: for a listed device
  // the key itself must equal the stored one.
  EXPECT_EQ(validate_recipient_trust(peers, swapped, a.encryption_fingerprint).error().text(),
            "recipient encryption key mismatch for device a");
  const TrustedPeer stranger = new_peer("s");
  // A device that is not listed is accepted if the caller names its fingerprint. With another
  // fingerprint, or none, it is refused.
  EXPECT_TRUE(validate_recipient_trust(peers, info_of(stranger), stranger.encryption_fingerprint));
  EXPECT_EQ(validate_recipient_trust(peers, info_of(stranger), a.encryption_fingerprint).error().text(),
            "recipient fingerprint mismatch for device s");
  EXPECT_EQ(validate_recipient_trust(peers, info_of(stranger), std::nullopt).error().text(),
            "recipient s is not trusted; run transfer trust-device first or pass --expected-recipient-fingerprint");
}

}  // namespace
}  // namespace velmora::transfer
