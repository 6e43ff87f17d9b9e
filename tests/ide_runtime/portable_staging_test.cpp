#include "ide_runtime/portable_staging.hpp"

#include <gtest/gtest.h>

#include "ide_runtime/portable_fixture.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;
using namespace velmora::testing::portable;
using Format = PortableRuntimeArchiveFormat;

std::string failure(const Status& status) { return status ? std::string() : status.error().text(); }

TEST(PortableStaging, ExtractionLimits) {
  TempDir dir;
  const std::string archive = make_archive(jdk_entries());
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(archive, Format::tar_gz, dir.path(), archive.size())), "");
  TempDir second;
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(archive, Format::tar_gz, second.path(), archive.size() - 1)),
            "portable runtime archive exceeds " + std::to_string(archive.size() - 1) + " byte limit");
  EXPECT_TRUE(fs::is_empty(second.path()));

  // The written-bytes bound is counted while writing: the entry that would cross it stops before
  // its bytes reach the disk, a single entry larger than the bound included.
  const std::string big(600 * 1024, 'x');
  TempDir third;
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(
                make_archive({{"a", Entry::file, big}, {"b", Entry::file, big}, {"c", Entry::file, big}}),
                Format::tar_gz, third.path(), kPortableRuntimeArchiveCeiling, 1 << 20)),
            "portable runtime extraction exceeds 1048576 byte limit");
  EXPECT_EQ(fs::file_size(third / "a"), big.size());
  EXPECT_LE(fs::file_size(third / "a") + fs::file_size(third / "b"), 1u << 20);
  EXPECT_FALSE(fs::exists(third / "c"));
  TempDir one;
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(make_archive({{"huge", Entry::file, std::string(3 << 20, '\0')}}),
                                                           Format::tar_gz, one.path(), kPortableRuntimeArchiveCeiling,
                                                           1 << 20)),
            "portable runtime extraction exceeds 1048576 byte limit");
  EXPECT_LE(fs::file_size(one / "huge"), 1u << 20);

  std::vector<Entry> many;
  for (int i = 0; i < 20'000; ++i) many.push_back({"f" + std::to_string(i), Entry::file, ""});
  TempDir fourth;
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(make_archive(many, true), Format::zip, fourth.path(),
                                                           kPortableRuntimeArchiveCeiling)),
            "");
  many.push_back({"one-more", Entry::file, ""});
  TempDir fifth;
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(make_archive(many, true), Format::zip, fifth.path(),
                                                           kPortableRuntimeArchiveCeiling)),
            "portable runtime zip contains more than 20000 entries");
  EXPECT_TRUE(fs::is_empty(fifth.path()));
}

TEST(PortableStaging, EntriesCannotLeaveTheExtractDirectory) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "extract");
  fs::create_directory_symlink(outside.path(), dir / "extract/planted");
  const auto planted = extract_portable_runtime_archive_bytes(make_archive({{"planted/file", Entry::file, "x"}}),
                                                              Format::tar_gz, dir / "extract",
                                                              kPortableRuntimeArchiveCeiling);
  EXPECT_FALSE(planted);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(make_archive({{"./", Entry::directory}}), Format::tar_gz,
                                                           dir / "extract", kPortableRuntimeArchiveCeiling)),
            "archive path must not be empty");
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(make_archive({{"/etc/x", Entry::file, "x"}}),
                                                           Format::tar_gz, dir / "extract",
                                                           kPortableRuntimeArchiveCeiling)),
            "archive path `/etc/x` must be relative");
  EXPECT_EQ(failure(extract_portable_runtime_archive_bytes(
                make_archive({{"link", Entry::symlink, "/etc"}}, true), Format::zip, dir / "extract",
                kPortableRuntimeArchiveCeiling)),
            "portable runtime zip contains a symlink entry");
}

TEST(PortableStaging, JavaHomeSearch) {
  PortableRuntimeArtifact artifact;
  const auto extracted = [](const std::vector<Entry>& entries) {
    auto dir = std::make_unique<TempDir>();
    EXPECT_TRUE(extract_portable_runtime_archive_bytes(make_archive(entries), Format::tar_gz, dir->path(),
                                                       kPortableRuntimeArchiveCeiling));
    return dir;
  };
  auto mac = extracted(jdk_entries("jdk-21.jdk/Contents/Home"));
  EXPECT_EQ(resolve_staged_java_home(mac->path(), artifact).value(), mac->path() / "jdk-21.jdk/Contents/Home");
  auto five = extracted(jdk_entries("a/b/c/d/e"));
  EXPECT_TRUE(resolve_staged_java_home(five->path(), artifact));
  auto six = extracted(jdk_entries("a/b/c/d/e/f"));
  EXPECT_EQ(resolve_staged_java_home(six->path(), artifact).error().text(),
            "portable runtime archive did not contain a usable Java home");
  auto with_jre = extracted([] {
    auto entries = jdk_entries("jdk8");
    entries.push_back({"jdk8/jre/bin/java", Entry::file, "#!/bin/sh\n", 0755});
    return entries;
  }());
  EXPECT_EQ(resolve_staged_java_home(with_jre->path(), artifact).error().text(),
            "portable runtime archive contains multiple Java homes; allowlist must set java_home_relative_path");
  artifact.java_home_relative_path = "jdk8";
  EXPECT_EQ(resolve_staged_java_home(with_jre->path(), artifact).value(), with_jre->path() / "jdk8");
}

TEST(PortableStaging, RemovalsStayInsideTheAppOwnedDirectories) {
  TempDir root;
  TempDir outside;
  fs::create_directories(root / ".staging/attempt");
  EXPECT_TRUE(remove_app_owned_staging_path_if_present(root / ".staging/attempt", root.path()));
  EXPECT_FALSE(fs::exists(root / ".staging/attempt"));
  EXPECT_TRUE(remove_app_owned_staging_path_if_present(root / ".staging/never", root.path()));
  EXPECT_NE(failure(remove_app_owned_staging_path_if_present(outside.path(), root.path()))
                .find("refusing to remove portable staging path"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(outside.path()));
  EXPECT_NE(failure(rollback_activated_portable_runtime(outside.path(), root.path()))
                .find("refusing to roll back portable runtime path"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::ide_runtime
