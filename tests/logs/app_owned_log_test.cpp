/*
 * Tests app-owned server logs from naming to single use. The name tests work on strings and paths
 * alone; the reservation tests build a small project in a temporary directory, reserve a log in
 * it, and hand the returned path and identity on to the validators and the opener. Refusals are
 * compared by their full text, so a reworded message breaks these tests. Order matters in the
 * reservation test, because opening and writing the log uses it up.
 */
#include "logs/app_owned_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A project with the chain the reservation needs, private to the test's user.
fs::path make_project(const TempDir& dir, const std::string& name = "project") {
  fs::path root = dir / name;
  fs::create_directories(root / "modules" / "configuration");
  // Sets the modes explicitly because the umask shapes what create_directories leaves: under 002
  // the directories would be 0775, which the reservation refuses as writable by another user.
  for (const fs::path& p : {root, root / "modules", root / "modules" / "configuration"}) ::chmod(p.c_str(), 0755);
  write_file(root / "modules" / "configuration" / "product.properties", "product=pc\n");
  // Resolves links in the temporary directory's own path, since tests compare paths built from
  // this root with the reserved path as text.
  return fs::canonical(root);
}

// Gives an empty string on success, so a call that wrongly succeeds shows up as a mismatch with
// the expected message instead of reading an error that is not there.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST(AppOwnedLogNames, SlugsAndLaunchIds) {
  struct Case {
    std::string name;
    std::string slug;
  };
  // A run of other characters becomes one '-', and dashes at the ends are dropped: `ï` is two
  // bytes but yields one dash, and the leading `Ü` yields none. A name with nothing left falls
  // back to "server". Double dashes must collapse because "--" separates the fields of the file
  // name.
  const Case cases[] = {
      {"Policy Center (Dev)", "policy-center-dev"},
      {"", "server"},
      {"!!!", "server"},
      {"Ünïcode_App", "n-code_app"},
      {"a--b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_app_owned_server_log_slug(c.name), c.slug) << c.name;

  std::string long_name(159, 'a');
  long_name += " bbbb";
  std::string slug = bounded_app_owned_server_log_slug(long_name);
  EXPECT_EQ(slug, std::string(159, 'a'));  // cut at 160 leaves a trailing '-', stripped again

  auto id = new_server_launch_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_valid_app_owned_launch_id(*id));
  EXPECT_NE(*id, *new_server_launch_id());
  // A launch id is 32 lower-case hex digits; the first string has upper-case letters, the second
  // is one digit short.
  EXPECT_FALSE(is_valid_app_owned_launch_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_valid_app_owned_launch_id("0123456789abcdef0123456789abcde"));
}

TEST(AppOwnedLogNames, PerLaunchTest) {
  const std::string id(32, 'a');
  fs::path good = app_owned_server_log_file_for_launch("", "PolicyCenter", id);
  ASSERT_TRUE(is_app_owned_per_launch_log(good)) << good;
  // Names differing only in case share the slug but not the digest.
  EXPECT_NE(app_owned_server_log_file_for_launch("/p", "App", id),
            app_owned_server_log_file_for_launch("/p", "app", id));

  const std::string digest(16, '0');
  // Each entry differs from the accepted path below in one place: letter case of the launch id,
  // "--" inside the slug, a digest of 15 or 17 digits, an extra directory, a leading slash, or no
  // "--" before the digest.
  const std::string bad[] = {
      "modules/configuration/tmp/velmora-server-app--" + digest + "--" + std::string(32, 'A') + ".log",
      "modules/configuration/tmp/velmora-server-a--b--" + digest + "--" + id + ".log",
      "modules/configuration/tmp/velmora-server-app--" + std::string(15, '0') + "--" + id + ".log",
      "modules/configuration/tmp/velmora-server-app--" + std::string(17, '0') + "--" + id + ".log",
      "modules/configuration/tmp/x/velmora-server-app--" + digest + "--" + id + ".log",
      "/modules/configuration/tmp/velmora-server-app--" + digest + "--" + id + ".log",
      "modules/configuration/tmp/velmora-server-app" + digest + "--" + id + ".log",
  };
  for (const auto& p : bad) EXPECT_FALSE(is_app_owned_per_launch_log(p)) << p;
  EXPECT_TRUE(
      is_app_owned_per_launch_log("modules/configuration/tmp/velmora-server-app--" + digest + "--" + id + ".log"));

  // The digest covers the name as given, not the slug, which keeps names with equal slugs apart.
  const auto path = app_owned_server_log_file_for_launch("/p/root", "Policy Server", id);
  EXPECT_EQ(path, fs::path("/p/root/modules/configuration/tmp/velmora-server-policy-server--" +
                           digest::sha256_hex("Policy Server").substr(0, 16) + "--" + id + ".log"));
}

TEST(AppOwnedLogReservation, ReservesValidatesAndOpensOnce) {
  TempDir dir;
  fs::path root = make_project(dir);
  auto reserved = reserve_app_owned_server_log(root, "Policy Center");
  ASSERT_TRUE(reserved) << reserved.error().text();
  ASSERT_TRUE(reserved->identity);
  EXPECT_TRUE(is_valid_app_owned_launch_id(reserved->launch_id));
  EXPECT_EQ(reserved->path, app_owned_server_log_file_for_launch(root, "Policy Center", reserved->launch_id));
  struct stat st {};
  ASSERT_EQ(::stat(reserved->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // make_project creates no tmp directory, so this one comes from the reservation and must be
  // closed to group and others.
  ASSERT_EQ(::stat((root / "modules/configuration/tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_TRUE(validate_reusable_app_owned_server_log(root, "Policy Center", reserved->path));
  auto identity = validated_app_owned_server_log_identity(root, "Policy Center", reserved->path);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, *reserved->identity);

  EXPECT_EQ(message_of(validate_exact_app_owned_server_log_path(root, "Other", reserved->path)),
            "IDE console log is not reserved for exact Application `Other`");
  // A missing identity is refused without using up the reservation, since the open below still
  // succeeds.
  EXPECT_EQ(message_of(open_reserved_app_owned_server_log_for_direct_capture(root, "Policy Center", reserved->path,
                                                                             std::nullopt)),
            "reserved direct-launch output identity is unavailable");

  auto fd =
      open_reserved_app_owned_server_log_for_direct_capture(root, "Policy Center", reserved->path, reserved->identity);
  ASSERT_TRUE(fd) << fd.error().text();
  ASSERT_EQ(::write(fd->get(), "x", 1), 1);
  // Path, name and identity are unchanged, yet after one open and one written byte both reuse and
  // a second open are refused.
  EXPECT_EQ(message_of(validate_reusable_app_owned_server_log(root, "Policy Center", reserved->path)),
            "app-owned IDE console log reservation has already been used by an earlier launch");
  EXPECT_EQ(message_of(open_reserved_app_owned_server_log_for_direct_capture(root, "Policy Center", reserved->path,
                                                                             reserved->identity)),
            "reserved direct-launch output changed before spawn");
}

TEST(AppOwnedLogReservation, RefusesUnsafeChains) {
  TempDir dir;
  {
    fs::path root = make_project(dir, "writable");
    ::chmod((root / "modules/configuration").c_str(), 0775);
    EXPECT_EQ(message_of(reserve_app_owned_server_log(root, "App")),
              "app-owned server log directory is foreign-owned or writable by another user");
  }
  {
    fs::path root = make_project(dir, "linked");
    // The link leads to the same intact directories, so the link itself is the reason for the
    // refusal.
    fs::rename(root / "modules", dir / "real-modules");
    fs::create_directory_symlink(dir / "real-modules", root / "modules");
    EXPECT_EQ(message_of(reserve_app_owned_server_log(root, "App")),
              "app-owned server log parent must stay inside real project directories");
  }
  {
    fs::path root = make_project(dir, "tmplink");
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root / "modules/configuration/tmp");
    auto r = reserve_app_owned_server_log(root, "App");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<VelmoraError::Io>()) << r.error().text();
    EXPECT_EQ(r.error().text(), "io error: app-owned server log directory `" +
                                    (root / "modules/configuration/tmp").string() +
                                    "` must be a real directory, not a link: Not a directory (os error 20)");
  }
  {
    fs::path root = make_project(dir, "noprops");
    fs::remove(root / "modules/configuration/product.properties");
    EXPECT_EQ(message_of(reserve_app_owned_server_log(root, "App")),
              "cannot reserve an app-owned server log: product.properties is unavailable");
  }
}

TEST(AppOwnedLogReservation, ExactValidationRefusals) {
  TempDir dir;
  fs::path root = make_project(dir, "a");
  fs::path other = make_project(dir, "b");
  auto reserved = reserve_app_owned_server_log(root, "App");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(message_of(validate_exact_app_owned_server_log_path(root, "App", "modules/configuration/tmp/x.log")),
            "app-owned IDE console log path must be absolute");
  // The same relative path under project b: the file name still fits `App`, so lying outside root
  // a is what fails.
  fs::path moved = other / reserved->path.lexically_relative(root);
  EXPECT_EQ(message_of(validate_exact_app_owned_server_log_path(root, "App", moved)),
            "app-owned IDE console log path escaped the selected project");

  ::chmod(reserved->path.c_str(), 0644);
  EXPECT_EQ(message_of(validate_exact_app_owned_server_log_path(root, "App", reserved->path)),
            "app-owned IDE console log is not a private single-link 0600 file");
  ::chmod(reserved->path.c_str(), 0600);
  // The mode is back at 0600 here, so the shared message has to come from the link count of 2.
  fs::create_hard_link(reserved->path, dir / "second-link");
  EXPECT_EQ(message_of(validate_exact_app_owned_server_log_path(root, "App", reserved->path)),
            "app-owned IDE console log is not a private single-link 0600 file");
}

}  // namespace
}  // namespace velmora::logs
