/*
 * Pins down how an app-owned log file gets its name: which launch ids are accepted, how a server
 * name becomes a short slug, and how slug, name digest and launch id join into one path under the
 * project root.
 */
#include "logs/per_launch_log.hpp"

#include "digest/sha256.hpp"

namespace velmora::logs {
namespace {

TEST(AppOwnedLaunchId, OnlyThirtyTwoLowerCaseHexDigits) {
  EXPECT_TRUE(is_valid_app_owned_launch_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_valid_app_owned_launch_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_valid_app_owned_launch_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_valid_app_owned_launch_id("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(is_valid_app_owned_launch_id("0123456789abcdef0123456789abcdeg"));
}

TEST(AppOwnedLogSlug, SafeAndBounded) {
  struct Case {
    std::string_view name;
    std::string_view slug;
  };
  // Runs of other characters shrink to one "-", and none is kept at either end. The underscore
  // stays, and a name with nothing usable left becomes "server".
  const Case cases[] = {
      {"Policy Center (Dev)", "policy-center-dev"},
      {"", "server"},
      {"--- !!", "server"},
      {"Ünïcode_Server", "n-code_server"},
      {"a--b", "a-b"},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_app_owned_server_log_slug(c.name), c.slug) << c.name;

  // 159 letters, then a separator at the cut: the slug keeps no trailing "-".
  std::string long_name(159, 'a');
  long_name.append(" ").append(140, 'b');
  const std::string slug = bounded_app_owned_server_log_slug(long_name);
  EXPECT_EQ(slug, std::string(159, 'a'));
  // The name is 159 + 1 + 140 = 300 characters. The safe name keeps its full length; the cut
  // belongs to the slug alone.
  EXPECT_EQ(safe_server_log_name(long_name).size(), 300u);
}

TEST(AppOwnedLogPath, NamesSlugDigestAndLaunch) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const auto path = app_owned_server_log_file_for_launch("/p/root", "Policy Server", id);
  // The digest covers the name as given, before lowering its case, and its first 16 hex digits go
  // into the path.
  const std::string digest = digest::sha256_hex("Policy Server").substr(0, 16);
  EXPECT_EQ(path, std::filesystem::path("/p/root/modules/configuration/tmp/velmora-server-policy-server--" + digest +
                                        "--" + id + ".log"));
  // Names that differ only in case share the slug, not the file.
  EXPECT_NE(app_owned_server_log_file_for_launch("/p", "Server", id), app_owned_server_log_file_for_launch("/p", "server", id));
}

}  // namespace
}  // namespace velmora::logs
