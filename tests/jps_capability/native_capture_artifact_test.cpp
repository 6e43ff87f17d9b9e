#include "jps_capability/native_capture_artifact.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps::native_capture_artifact {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsNativeCaptureArtifact, PublishedOnceAndVerifiedByteForByte) {
  testing::TempDir dir;
  const fs::path cache = dir / "cache";
  fs::create_directory(cache);
  ::chmod(cache.c_str(), 0700);
  ASSERT_TRUE(validate_signed_image(embedded_image(), 3));
  EXPECT_EQ(digest().size(), 64u);
  ASSERT_TRUE(publish(cache));
  EXPECT_TRUE(publish(cache).error().text().starts_with("cannot create private native capture artifact: "));
  auto opened = open_verified(cache);
  ASSERT_TRUE(opened) << opened.error().text();

  const fs::path file = cache / std::string(FILE_NAME);
  std::string changed(embedded_image());
  changed[changed.size() - 1] ^= 1;
  testing::write_file(file, changed, 0600);
  EXPECT_EQ(open_verified(cache).error().text(), "native capture artifact does not match this helper");
  testing::write_file(file, changed + "x", 0600);
  EXPECT_EQ(open_verified(cache).error().text(), "native capture artifact size changed");
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(open_verified(cache).error().text().ends_with(
      "must be one owner-only mode 600 regular non-symlink file with stable identity"));
  EXPECT_EQ(validate_signed_image("not an image", 3).error().text(),
            "native artifact is not the required app-architecture bounded Mach-O type");
}

TEST(HeadlessJpsNativeCaptureArtifact, ImageShapeIsChecked) {
  const std::string image(embedded_image());
  EXPECT_EQ(*word(image, 0), 0x464C457Fu);  // "\x7fELF" read little-endian
  EXPECT_EQ(word(image, image.size() - 3).error().text(), "native capture Mach-O header is truncated");
  const auto with_header = [&](auto change) {
    std::string copy = image;
    Elf64_Ehdr header{};
    std::memcpy(&header, copy.data(), sizeof header);
    change(header);
    std::memcpy(copy.data(), &header, sizeof header);
    auto status = validate_signed_image(copy, ET_DYN);
    return status ? std::string() : status.error().text();
  };
  EXPECT_EQ(with_header([](Elf64_Ehdr&) {}), "");
  EXPECT_EQ(with_header([](Elf64_Ehdr& h) { h.e_phnum = 0; }), "native capture load command count is invalid");
  EXPECT_EQ(with_header([&](Elf64_Ehdr& h) { h.e_phoff = image.size(); }), "native capture load commands overflow");
  EXPECT_EQ(validate_signed_image(image, ET_EXEC).error().text(),
            "native artifact is not the required app-architecture bounded Mach-O type");
}

}  // namespace
}  // namespace velmora::headless_jps::native_capture_artifact
