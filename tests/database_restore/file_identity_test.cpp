#include "database_restore/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "digest/sha256.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database_restore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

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
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_EQ(hashed(file, identity), "database restore input changed during inspection");

  fs::create_symlink(file, dir / "link");
  EXPECT_EQ(hashed(dir / "link", *file_identity(file)).rfind("io error: ", 0), 0u);
  EXPECT_EQ(hashed(dir / "missing", identity).rfind("io error: ", 0), 0u);
}

}  // namespace
}  // namespace velmora::database_restore
