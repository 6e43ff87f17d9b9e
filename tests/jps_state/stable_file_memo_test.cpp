#include "jps_state/stable_file_memo.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "digest/sha256_hasher.hpp"
#include "jps_capability/fingerprint_stream.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }

std::string streamed_digest(const fs::path& path) {
  FingerprintHasher hasher;
  EXPECT_TRUE(fingerprint_stream::append(hasher, path, "model file", 1024, false, "name"));
  return digest::to_hex(hasher.finish());
}

TEST(StableFileMemo, RememberedFilesHashAsReadAndAChangedFileIsReadAgain) {
  testing::TempDir dir;
  const fs::path file = fs::canonical(dir.path()) / "product-info.json";
  write(file, "{\"build\":\"243.1\"}");
  const std::string outside = streamed_digest(file);

  const stable_file_memo::Scope memo;
  EXPECT_EQ(streamed_digest(file), outside);
  EXPECT_EQ(streamed_digest(file), outside);  // from memory now
  const auto remembered = read_stable_fingerprint_file(file, "model file", 1024, false);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->bytes, "{\"build\":\"243.1\"}");

  // A rewrite of the same length gets new times, so a new revision: the file is read again.
  write(file, "{\"build\":\"243.2\"}");
  const auto rewritten = read_stable_fingerprint_file(file, "model file", 1024, false);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->bytes, "{\"build\":\"243.2\"}");
  EXPECT_NE(streamed_digest(file), outside);

  // The caller's bounds still hold for a remembered file, and a vanished one is an error.
  EXPECT_FALSE(read_stable_fingerprint_file(file, "model file", 4, false));
  fs::remove(file);
  EXPECT_FALSE(read_stable_fingerprint_file(file, "model file", 1024, false));
}

TEST(StableFileMemo, ARememberedRevisionFingerprintsAsProvedAndATouchedFileIsProvedAgain) {
  testing::TempDir dir;
  const fs::path jar = fs::canonical(dir.path()) / "jps-builders.jar";
  write(jar, "PK");
  const auto metadata = [&] {
    FingerprintHasher hasher;
    EXPECT_TRUE(fingerprint_path_metadata(hasher, jar, "JPS builder classpath entry"));
    return digest::to_hex(hasher.finish());
  };
  const std::string outside = metadata();

  const stable_file_memo::Scope memo;
  EXPECT_EQ(metadata(), outside);
  EXPECT_EQ(metadata(), outside);
  write(jar, "PK");  // the same bytes, new times
  const std::string touched = metadata();
  EXPECT_NE(touched, outside);
  EXPECT_EQ(touched, metadata());
  // A file that became empty is refused again rather than taken from memory.
  write(jar, "");
  FingerprintHasher hasher;
  EXPECT_FALSE(fingerprint_path_metadata(hasher, jar, "JPS builder classpath entry"));
}

}  // namespace
}  // namespace velmora::headless_jps
