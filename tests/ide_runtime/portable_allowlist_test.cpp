/*
 * Covers the allowlist from file to download plan: reading the JSON, choosing an artifact by id,
 * checking its URL, digests, size and platform, and turning it into a plan. No network is used;
 * files go to a TempDir and the remaining inputs are built in memory. Most cases start from one
 * valid artifact and change a single field, so the expected error text shows which check fired. An
 * empty expected text stands for acceptance.
 */
#include "ide_runtime/portable_allowlist.hpp"

#include <gtest/gtest.h>

#include "ide_runtime/portable_metadata.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

// These have the lengths of a SHA-256 and a SHA-512 in hex, and are in lower case, the form that
// selection must return.
const std::string kListedSha256(64, 'a');
const std::string kListedSha512(128, 'b');

// Passes selection as it stands. It sets no sha512, max_bytes, architecture or Java home path, so
// the tests can add these one at a time.
PortableRuntimeArtifact artifact() {
  PortableRuntimeArtifact a;
  a.id = "jdk";
  a.name = "JDK";
  a.url = "https://github.com/a/jdk.tar.gz";
  a.sha256 = kListedSha256;
  return a;
}

TEST(PortableAllowlist, UrlRules) {
  struct Case {
    const char* url;
    // A query or fragment passes when this is true and the host is the release asset host. The
    // cases below show that either condition alone is not enough, and that a bare "?" already
    // counts as a query.
    bool download_rules;
    const char* expected;  // empty: accepted
  } cases[] = {
      {"https://github.com/x", false, ""},
      {"HTTPS://GITHUB.COM/x", false, ""},
      {"https://github.com:8443/x", false, ""},
      {"https://cdn.adoptium.net/x", false, ""},
      {"https://adoptium.net.evil/x", false, "runtime artifact host `adoptium.net.evil` is not allowlisted"},
      {"http://github.com/x", false, "runtime artifact URL must use HTTPS"},
      {"https://u@github.com/x", false, "runtime artifact URL must not contain credentials"},
      {"https://:p@github.com/x", false, "runtime artifact URL must not contain credentials"},
      {"https://github.com/x?", true, "runtime artifact URL must not contain query strings or fragments"},
      {"https://release-assets.githubusercontent.com/x?", false,
       "runtime artifact URL must not contain query strings or fragments"},
      {"https://release-assets.githubusercontent.com/x?sig=1#f", true, ""},
      {"https://example.com/x", false, "runtime artifact host `example.com` is not allowlisted"},
      {"github.com/x", false, "invalid runtime URL: relative URL without a base"},
  };
  // The host test ignores case and port and accepts a subdomain such as cdn.adoptium.net, but not
  // a name that merely begins with an allowed host. A password without a user name still counts as
  // credentials.
  for (const Case& c : cases) {
    const auto status = validate_runtime_artifact_url_inner(c.url, c.download_rules);
    EXPECT_EQ(status ? std::string() : status.error().text(), c.expected) << c.url;
  }
}

TEST(PortableAllowlist, SelectionChecksAndNormalizes) {
  auto a = artifact();
  // Padded and in upper case, this digest must come back trimmed and in lower case, equal to
  // kListedSha256.
  a.sha256 = "  " + std::string(64, 'A') + " ";
  auto spaced = artifact();
  spaced.id = " jdk ";
  auto selected = select_allowlisted_portable_artifact({a, spaced}, " jdk ");
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(selected->sha256, kListedSha256);
  EXPECT_EQ(selected->source, "portable_toolchains");
  // Ids in the list are compared as written: the entry " jdk " does not answer to "jdk".
  EXPECT_EQ(select_allowlisted_portable_artifact({spaced}, "jdk").error().text(),
            "portable runtime artifact `jdk` is not allowlisted");

  // The size limit is inclusive, so 734003200 passes and one byte more fails. A blank sha512
  // counts as absent when sha256 is empty too, but next to a valid sha256 it is checked as a
  // digest and refused. " X64 " is trimmed, lowered and taken as x86_64, so these cases expect an
  // x86_64 machine.
  struct Case {
    std::function<void(PortableRuntimeArtifact&)> change;
    std::string expected;
  } cases[] = {
      {[](auto& x) { x.name = " "; }, "portable runtime artifact name must not be empty"},
      {[](auto& x) { x.max_bytes = 734003201; }, "portable runtime artifact `jdk` exceeds the 734003200 byte archive limit"},
      {[](auto& x) { x.max_bytes = 734003200; }, ""},
      {[](auto& x) { x.sha256 = ""; }, "portable runtime artifact must declare sha256 or sha512"},
      {[](auto& x) { x.sha256 = ""; x.sha512 = "  "; }, "portable runtime artifact must declare sha256 or sha512"},
      {[](auto& x) { x.sha512 = " "; }, "runtime artifact sha512 must be 128 hex characters"},
      {[](auto& x) { x.java_home_relative_path = "../x"; }, "archive path `../x` escapes the staging directory"},
      {[](auto& x) { x.architecture = " X64 "; }, ""},
      {[](auto& x) { x.architecture = "riscv"; },
       "portable runtime artifact `jdk` targets architecture `riscv` but this machine is `x86_64`"},
  };
  for (const Case& c : cases) {
    // A fresh artifact for each case keeps one change from hiding the error of the next.
    auto changed = artifact();
    c.change(changed);
    auto result = select_allowlisted_portable_artifact({changed}, "jdk");
    EXPECT_EQ(result ? std::string() : result.error().text(), c.expected);
  }
}

TEST(PortableAllowlist, PlanNamesTheDigestThatDecides) {
  TempDir dir;
  auto a = artifact();
  a.sha512 = kListedSha512;
  auto plan = portable_runtime_download_plan(a, dir / "root", dir / "state");
  ASSERT_TRUE(plan) << plan.error().text();
  // With both digests present the stronger one decides. max_bytes was not set, so the plan carries
  // the general limit.
  EXPECT_EQ(plan->checksum_kind, "sha512");
  EXPECT_EQ(plan->checksum_value, kListedSha512);
  EXPECT_EQ(plan->max_bytes, 734003200u);
  EXPECT_EQ(plan->steps.size(), 5u);
  const std::string text = to_json_text(*plan, false);
  EXPECT_TRUE(text.starts_with(R"({"schema_version":"portable_toolchain_install.v1","artifact_id":"jdk","url":)"))
      << text;
  auto plain = portable_runtime_download_plan(artifact(), dir / "root", dir / "state");
  ASSERT_TRUE(plain);
  // An absent digest is left out of the JSON altogether, not written as null.
  EXPECT_EQ(to_json_text(*plain, false).find("\"sha512\""), std::string::npos);
  // Planning must not create the install root.
  EXPECT_FALSE(fs::exists(dir / "root"));
}

TEST(PortableAllowlist, FileShapes) {
  TempDir dir;
  // The record gives neither archive format nor kind, so the checks below see the defaults, tar_gz
  // and Jdk.
  const std::string record = R"({"id":"jdk","name":"JDK","url":"https://github.com/x","sha256":")" + kListedSha256 + R"("})";
  write_file(dir / "array.json", "[" + record + "]");
  write_file(dir / "object.json", R"({"other":1,"artifacts":[)" + record + "]}");
  write_file(dir / "empty-object.json", R"({"artifacts":[]})");
  write_file(dir / "empty-array.json", "[]");
  write_file(dir / "twice.json", R"([{"id":"a","id":"b"}])");
  auto array = read_portable_runtime_allowlist(dir / "array.json");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->front().archive_format, PortableRuntimeArchiveFormat::tar_gz);
  EXPECT_EQ(array->front().kind, RuntimeCandidateKind::Jdk);
  EXPECT_TRUE(read_portable_runtime_allowlist(dir / "object.json"));
  // An empty top-level array is a valid, empty list, whereas an object whose artifacts array is
  // empty is an error.
  EXPECT_TRUE(read_portable_runtime_allowlist(dir / "empty-array.json"));
  EXPECT_EQ(read_portable_runtime_allowlist(dir / "empty-object.json").error().text(),
            "portable toolchain allowlist `" + (dir / "empty-object.json").string() +
                "` does not contain any artifacts");
  // The duplicate is reported although the record also lacks other fields.
  EXPECT_NE(read_portable_runtime_allowlist(dir / "twice.json").error().text().find("duplicate field `id`"),
            std::string::npos);
  EXPECT_TRUE(read_portable_runtime_allowlist(dir / "missing.json").error().is<VelmoraError::Io>());
}

}  // namespace
}  // namespace velmora::ide_runtime
