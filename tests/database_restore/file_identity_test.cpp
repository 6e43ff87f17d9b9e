/*
 * Checks how files are pinned by identity and content, and the exact bytes that identities, texts
 * and paths add to a digest. The caller takes a file's identity first and passes it along with the
 * path, and hashing or revalidation then refuses if the file no longer matches it. The digest
 * items are compared with hashes of byte strings written out by hand, so a layout change fails
 * here.
 */
#include "database_restore/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "digest/sha256.hpp"
#include "digest/sha256_hasher.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database_restore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Folds digest and error text into one string, so success and refusal are compared alike. The
// limit counts only when `bounded` is true: the default of 0 does not refuse anything.
std::string hashed(const fs::path& path, const FileIdentity& identity, bool bounded = false, std::uint64_t limit = 0) {
  auto result = hash_regular_file_stably(path, identity, bounded, limit);
  return result ? *result : result.error().text();
}

TEST(StableHash, DigestOfAnUnchangedFile) {
  TempDir dir;
  const fs::path file = dir / "store.mv.db";
  // Over two of the 1 MiB chunks.
  const std::string bytes(2 * 1024 * 1024 + 17, 'h');
  write_file(file, bytes);
  const auto identity = *file_identity(file);
  EXPECT_EQ(hashed(file, identity), digest::sha256_hex(bytes));
  // The limit is inclusive: a file of exactly that size passes, and one byte less is refused.
  EXPECT_EQ(hashed(file, identity, true, bytes.size()), digest::sha256_hex(bytes));
  EXPECT_EQ(hashed(file, identity, true, bytes.size() - 1),
            "database restore configuration file exceeds the supported size");
}

TEST(StableHash, ChangesAndLinksAreRefused) {
  TempDir dir;
  const fs::path file = dir / "store.mv.db";
  write_file(file, "content");
  const auto identity = *file_identity(file);
  // Touched between taking the identity and hashing: refused though the bytes are the same.
  const timespec later[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(identity.modified_nanos / 1'000'000'000 + 5), 0}};
  // Moves the modification time about five seconds on and leaves the access time alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_EQ(hashed(file, identity), "database restore input changed during inspection");

  fs::create_symlink(file, dir / "link");
  // The identity is that of the real file, so the refusal is due to the link in the path.
  EXPECT_EQ(hashed(dir / "link", *file_identity(file)).rfind("io error: ", 0), 0u);
  EXPECT_EQ(hashed(dir / "missing", identity).rfind("io error: ", 0), 0u);
}

}  // namespace
}  // namespace velmora::database_restore

namespace velmora::database_restore {
namespace {

// Fixed vectors: a change in the byte layout of a digest item would turn every stored token stale.
TEST(DigestItems, LengthPrefixedTextsAndLittleEndianIdentities) {
  auto digest_of = [](auto&& feed) {
    digest::Sha256Hasher hasher;
    feed(hasher);
    return digest::to_hex(hasher.finish());
  };
  // Two characters give the length 2 as eight little-endian bytes, then the text. The explicit
  // size 10 keeps the zero bytes in the string.
  EXPECT_EQ(digest_of([](auto& h) { update_string_digest(h, std::string_view("ab")); }),
            digest::sha256_hex(std::string("\x02\0\0\0\0\0\0\0ab", 10)));
  // The byte 0xff is not valid UTF-8 and becomes the three bytes EF BF BD, so the length is 3 + 3
  // = 6.
  EXPECT_EQ(digest_of([](auto& h) { update_path_digest(h, std::filesystem::path("/p/\xff")); }),
            digest::sha256_hex(std::string("\x06\0\0\0\0\0\0\0/p/\xef\xbf\xbd", 14)));
  const FileIdentity identity{0x0102, 0x0304, 0x05, 0x0607080910111213ULL, 0644};
  // Four 64-bit fields and a 32-bit mode make 4 * 8 + 4 = 36 bytes. Octal 0644 is 0x1a4, hence `a4
  // 01 00 00`.
  EXPECT_EQ(digest_of([&](auto& h) { identity.update_digest(h); }),
            digest::sha256_hex(std::string("\x02\x01\0\0\0\0\0\0"
                                           "\x04\x03\0\0\0\0\0\0"
                                           "\x05\0\0\0\0\0\0\0"
                                           "\x13\x12\x11\x10\x09\x08\x07\x06"
                                           "\xa4\x01\0\0",
                                           36)));
}

TEST(FileIdentityRevalidation, NamesTheLabel) {
  TempDir dir;
  const fs::path file = dir / "database-config.xml";
  write_file(file, "<a/>");
  const auto identity = *file_identity(file);
  EXPECT_TRUE(revalidate_file_identity(file, identity, "database configuration"));
  // The text grows from four to five bytes, so the change shows even if the clock has not moved.
  write_file(file, "<ab/>");
  EXPECT_EQ(revalidate_file_identity(file, identity, "database configuration").error().text(),
            "database configuration changed during database restore");
  EXPECT_EQ(revalidate_file_identity(dir / "gone", identity, "x").error().text().rfind("io error: ", 0), 0u);
}

}  // namespace
}  // namespace velmora::database_restore
