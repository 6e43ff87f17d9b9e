/*
 * Checks one-shot hashing against fixed digests, then checks that the incremental hasher agrees
 * however the bytes are split, and that finishing, cloning and moving leave each hasher in a
 * usable state.
 */
#include "digest/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "digest/sha256_hasher.hpp"

namespace velmora::digest {
namespace {

// FIPS 180-2's examples, a block-crossing length, and the hasher fed the same bytes in pieces.
TEST(Sha256, KnownDigestsAtOnceAndInPieces) {
  const struct {
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 16));
    EXPECT_EQ(sha256_hex(c.bytes), c.hex);
    Sha256Hasher hasher;
    // 7919 is no multiple of the 64-byte block, so pieces end inside blocks: the million-byte case
    // takes 127 updates, the last of 2206 bytes. The empty case makes no update at all before
    // finish().
    for (std::size_t at = 0; at < c.bytes.size(); at += 7919) hasher.update(std::string_view(c.bytes).substr(at, 7919));
    EXPECT_EQ(to_hex(hasher.finish()), c.hex);
    // finish() starts over.
    hasher.update(c.bytes);
    EXPECT_EQ(to_hex(hasher.finish()), c.hex);
  }
}

TEST(Sha256, ACloneGoesOnIndependentlyAndAMovedFromHasherStartsAfresh) {
  Sha256Hasher hasher;
  hasher.update("ab");
  Sha256Hasher copy = hasher.clone();
  // Both hashers hold "ab" here; different endings show that neither writes into the other's
  // state.
  copy.update("c");
  hasher.update("x");
  EXPECT_EQ(to_hex(copy.finish()), sha256_hex("abc"));
  EXPECT_EQ(to_hex(hasher.finish()), sha256_hex("abx"));
  Sha256Hasher moved = std::move(hasher);
  hasher.update("abc");  // NOLINT(bugprone-use-after-move): a moved-from hasher is usable
  EXPECT_EQ(to_hex(hasher.finish()), sha256_hex("abc"));
  // finish() had already reset the source before the move, so `moved` starts empty too.
  moved.update("abc");
  EXPECT_EQ(to_hex(moved.finish()), sha256_hex("abc"));
}

}  // namespace
}  // namespace velmora::digest
