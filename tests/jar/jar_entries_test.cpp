#include "jar/jar_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "digest/sha256.hpp"
#include "jar/instrumentation.hpp"
#include "jar/jar_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::jar {
namespace {

using namespace testing;
using velmora::testing::build_zip;
using velmora::testing::TempDir;
using velmora::testing::ZipEntrySpec;
using velmora::testing::ZipSpec;

constexpr std::string_view kImplEntry = "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class";
constexpr std::string_view kHelperEntry = "com/zedorizid/pc/api/productmodel/VelmoraFastServerMode.class";

std::string zip_of(const std::vector<std::string>& names) {
  ZipSpec spec;
  for (const auto& name : names) spec.entries.push_back(zip_entry(name, "x" + name));
  return build_zip(spec);
}

TEST(JarEntries, SignatureEntriesAreFoundInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"meta-inf/cert.sf", "meta-inf/cert.sf"}, {"META-INF/MANIFEST.MF", ""}, {"META-INF/X.EC", "META-INF/X.EC"},
      {"META-INF/A.RSA", "META-INF/A.RSA"},     {"META-INF/.SF", "META-INF/.SF"}, {"a/META-INF/B.DSA", ""}};
  for (const auto& [name, refused] : cases) {
    const std::string bytes = zip_of({"a.class", name});
    const auto archive = ZipArchive::open(bytes);
    ASSERT_TRUE(archive) << archive.error().text();
    const auto status = reject_signed_jar(*archive, "/p/pc.jar");
    if (refused.empty()) {
      EXPECT_TRUE(status) << name;
    } else {
      ASSERT_FALSE(status) << name;
      EXPECT_EQ(status.error().text(),
                "refusing to patch signed Zedorizid jar `/p/pc.jar` because signature entry `" + refused + "` is present");
    }
  }
}

TEST(JarEntries, RequiredEntryIsBoundedAtEightMebibytes) {
  ZipSpec spec;
  spec.entries.push_back(zip_entry("exact", std::string(kJarEntryInspectionBound, 'a'), true));
  spec.entries.push_back(zip_entry("over", std::string(kJarEntryInspectionBound + 1, 'a'), true));
  spec.entries.push_back(zip_entry("lying", std::string(kJarEntryInspectionBound + 1, 'a'), true));
  spec.entries.back().central_size = 10;
  const std::string bytes = build_zip(spec);
  const auto archive = ZipArchive::open(bytes).value();
  EXPECT_EQ(read_required_jar_entry(archive, "/p/pc.jar", "exact")->size(), kJarEntryInspectionBound);
  EXPECT_EQ(read_required_jar_entry(archive, "/p/pc.jar", "over").error().text(),
            "JAR class `over` exceeds the 8 MiB inspection bound");
  EXPECT_FALSE(read_required_jar_entry(archive, "/p/pc.jar", "lying"));
  EXPECT_EQ(read_required_jar_entry(archive, "/p/pc.jar", "absent").error().text(),
            "required file was not found: /p/pc.jar/absent");
}

struct RewriteCase {
  std::string name;
  std::vector<std::string> entries;
  std::map<std::string, std::string> replacements;
  std::optional<std::pair<std::string, std::string>> added;
  std::string error;
};

TEST(JarEntries, RewriteRefusesBeforeWritingAnything) {
  const std::vector<RewriteCase> cases = {
      {"none", {"a"}, {}, {}, "refusing to rewrite a Zedorizid jar without changed entries"},
      {"mr", {"a", "META-INF/versions/11/a.class"}, {{"a", "y"}}, {}, "refusing to rewrite multi-release Zedorizid jar `{jar}`"},
      {"dup", {"a", "b", "b"}, {{"a", "y"}}, {}, "refusing to rewrite Zedorizid jar `{jar}` because it contains 2 `b` entries"},
      {"missing", {"a"}, {{"c", "y"}}, {}, "Zedorizid jar `{jar}` must contain exactly one `c` entry"},
      {"added", {"a", "b"}, {{"a", "y"}}, std::pair<std::string, std::string>{"b", "z"},
       "refusing to add `b` to `{jar}` because that entry already exists"},
      {"signed", {"a", "META-INF/K.SF"}, {{"a", "y"}}, {},
       "refusing to patch signed Zedorizid jar `{jar}` because signature entry `META-INF/K.SF` is present"},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    const auto jar = dir / (c.name + ".jar");
    const std::string bytes = zip_of(c.entries);
    velmora::testing::write_file(jar, bytes);
    const auto result = rewrite_jar_entries(jar, c.replacements, c.added, bytes, bytes);
    ASSERT_FALSE(result) << c.name;
    std::string expected = c.error;
    if (auto at = expected.find("{jar}"); at != std::string::npos) expected.replace(at, 5, jar.string());
    EXPECT_EQ(result.error().text(), expected) << c.name;
    EXPECT_EQ(velmora::testing::read_file(jar), bytes) << c.name;
  }
  // Lower-case "meta-inf/versions/" is not the multi-release directory.
  const auto lower = dir / "lower.jar";
  const std::string lower_bytes = zip_of({"a", "meta-inf/versions/11/a.class"});
  velmora::testing::write_file(lower, lower_bytes);
  EXPECT_TRUE(rewrite_jar_entries(lower, {{"a", "y"}}, {}, lower_bytes, lower_bytes));

  // Changed on disk after the analysis; a link in place of the JAR.
  const auto changed = dir / "changed.jar";
  const std::string analysed = zip_of({"a"});
  velmora::testing::write_file(changed, zip_of({"a", "b"}));
  EXPECT_EQ(rewrite_jar_entries(changed, {{"a", "y"}}, {}, analysed, analysed).error().text(),
            "refusing to rewrite `" + changed.string() + "` because it no longer matches the analyzed JAR snapshot");
  std::filesystem::create_symlink(lower, dir / "link.jar");
  EXPECT_EQ(rewrite_jar_entries(dir / "link.jar", {{"a", "y"}}, {}, analysed, analysed).error().text(),
            "Zedorizid jar `" + (dir / "link.jar").string() + "` must be a plain file");
}

TEST(JarEntries, RewriteCopiesUntouchedEntriesRawAndKeepsTheComment) {
  const TempDir dir;
  const auto jar = dir / "pc-10.2.3.jar";
  std::string original = velmora::testing::read_file(fixture_jar(17));
  // Give the archive a comment: the end record is the last 22 bytes when there is none.
  ASSERT_EQ(original.substr(original.size() - 22, 4), std::string("PK\x05\x06", 4));
  const std::string comment = "fixture runtime";
  original[original.size() - 2] = static_cast<char>(comment.size());
  original += comment;
  velmora::testing::write_file(jar, original);

  const auto before = ZipArchive::open(original).value();
  const std::string impl = read_required_jar_entry(before, jar, kImplEntry).value();
  const std::string managed = instrument_fast_server_mode_skip_class_for_owner(impl, kVelmoraHelperClass).value();
  const auto rebuilt = rewrite_jar_entries(jar, {{std::string(kImplEntry), managed}},
                                           std::pair{std::string(kHelperEntry), std::string("helper bytes")}, original,
                                           original);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_EQ(velmora::testing::read_file(jar), *rebuilt);

  const auto after = ZipArchive::open(*rebuilt).value();
  EXPECT_EQ(after.comment().value(), comment);
  ASSERT_EQ(after.size(), before.size() + 1);
  for (std::uint64_t i = 0; i < before.size(); ++i) {
    const auto old_stat = before.stat(i).value();
    const auto new_stat = after.stat(i).value();
    ASSERT_EQ(old_stat.name, new_stat.name);
    if (old_stat.name == kImplEntry) {
      EXPECT_EQ(after.read(i, UINT64_MAX).value(), managed);
      EXPECT_EQ(new_stat.method, old_stat.method);
      EXPECT_EQ(new_stat.mtime, old_stat.mtime);
      EXPECT_EQ(new_stat.unix_mode.value_or(0) & 0777, 0644u);
      continue;
    }
    EXPECT_EQ(new_stat.crc, old_stat.crc) << old_stat.name;
    EXPECT_EQ(new_stat.compressed_size, old_stat.compressed_size) << old_stat.name;
    EXPECT_EQ(after.read_raw(i).value(), before.read_raw(i).value()) << old_stat.name;
    EXPECT_EQ(digest::sha256_hex(after.read(i, UINT64_MAX).value()), digest::sha256_hex(before.read(i, UINT64_MAX).value()));
  }
  const auto helper = after.stat(before.size()).value();
  EXPECT_EQ(helper.name, kHelperEntry);
  EXPECT_EQ(helper.method, 8);
  EXPECT_EQ(helper.unix_mode.value_or(0) & 0777, 0644u);
  // The JDK still reads it, and the central directory carries no ZIP64 extra field.
  const auto listing = run_tool("jar tf " + quoted(jar));
  EXPECT_EQ(listing.status, 0) << listing.output;
  EXPECT_NE(listing.output.find(std::string(kHelperEntry)), std::string::npos);
  EXPECT_EQ(rebuilt->find(std::string("PK\x06\x06", 4)), std::string::npos);
}

TEST(JarEntries, ReplacedEntriesKeepTheirUnixPermissions) {
  ZipSpec spec;
  spec.entries.push_back(zip_entry("exec", "a", true, 0100755));
  spec.entries.push_back(zip_entry("plain", "b"));
  const std::string bytes = build_zip(spec);
  const TempDir dir;
  const auto jar = dir / "modes.jar";
  velmora::testing::write_file(jar, bytes);
  const auto rebuilt = rewrite_jar_entries(jar, {{"exec", "A"}, {"plain", "B"}}, {}, bytes, bytes);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  const auto after = ZipArchive::open(*rebuilt).value();
  EXPECT_EQ(after.stat(0)->unix_mode.value_or(0) & 0777, 0755u);
  EXPECT_EQ(after.stat(0)->method, 8);
  EXPECT_EQ(after.stat(1)->unix_mode.value_or(0) & 0777, 0644u);
  EXPECT_EQ(after.stat(1)->method, 0);
  EXPECT_EQ(after.read(0, 10).value(), "A");
}

TEST(JarEntries, FileHelpers) {
  EXPECT_EQ(temporary_sibling_path("/", "copy").error().text(),
            "cannot create temporary sibling for `/` without a parent directory");
  const auto sibling = temporary_sibling_path(std::filesystem::path("/p") / std::string("b\xFF.jar"), "pm-skip").value();
  EXPECT_TRUE(sibling.filename().string().starts_with(".zedorizid.jar.pm-skip." + std::to_string(::getpid()) + "."));
  EXPECT_TRUE(sibling.filename().string().ends_with(".tmp"));
  EXPECT_EQ(display_entry_names({}), "none");
  EXPECT_EQ(display_entry_names({"a", "b"}), "a, b");

  const TempDir dir;
  velmora::testing::write_file(dir / "source", "bytes", 0640);
  velmora::testing::write_file(dir / "existing", "old");
  EXPECT_EQ(copy_plain_file_atomically(dir / "source", dir / "existing", false).error().text(),
            "refusing to replace existing atomic copy target `" + (dir / "existing").string() + "`");
  EXPECT_EQ(velmora::testing::read_file(dir / "existing"), "old");
  std::filesystem::create_symlink(dir / "existing", dir / "link");
  EXPECT_EQ(copy_plain_file_atomically(dir / "source", dir / "link", true).error().text(),
            "atomic copy target `" + (dir / "link").string() + "` must be absent or a plain file");
  ASSERT_TRUE(copy_plain_file_atomically(dir / "source", dir / "existing", true));
  EXPECT_EQ(velmora::testing::read_file(dir / "existing"), "bytes");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "existing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);  // no copy left behind
  EXPECT_EQ(ensure_plain_file(dir / "link").error().text(),
            "PolicyCenter typeloader companion jar `" + (dir / "link").string() + "` must be a plain file");
  EXPECT_FALSE(ensure_absent_or_plain_file(dir / "absent", "x").value());
}

}  // namespace
}  // namespace velmora::jar
