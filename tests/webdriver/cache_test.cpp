/*
 * Checks the file-system rules of the driver cache on real files: how a root path is resolved or
 * refused, how directories are made private, when a cached binary is accepted and how a new one is
 * published. Each test builds its files under its own TempDir, and cache_mode reads back the
 * permissions that the cache code left behind. The refusal tables pair a prepared path with text
 * that its error has to contain, so that a row fails for the one property it was given.
 */
#include "webdriver/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "digest/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::webdriver {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Uses lstat, so a link reports its own mode and not that of its target. The mask also keeps
// setuid, setgid and sticky, so a result of 0700 shows that those are clear as well.
unsigned cache_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ChromeDriverCache, RootNormalization) {
  TempDir dir;
  // Made canonical first: if the temporary directory itself lay behind a link, expected paths
  // built from its raw name would not match the resolved result.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real" / "sub");
  fs::create_directory_symlink(base / "real", base / "link");
  write_file(base / "file", "");

  // The nearest existing ancestor lies behind a link higher up: resolved.
  EXPECT_EQ(normalize_cache_root_path(base / "link" / "sub" / "." / "a" / "b").value(),
            base / "real" / "sub" / "a" / "b");
  EXPECT_EQ(normalize_cache_root_path(base / "real").value(), base / "real");
  // A relative root is resolved against the working directory. That is state of the whole process,
  // so it is saved here and put back after the check.
  const auto cwd = fs::current_path();
  fs::current_path(base);
  EXPECT_EQ(normalize_cache_root_path("rel/x").value(), base / "rel" / "x");
  fs::current_path(cwd);

  // The nearest existing ancestor decides about links: for link/sub/a it is the real directory
  // sub, but for link/a it is the link itself, which is refused. A .. is refused as written, even
  // where it would lead to a valid place, while the single . above is accepted.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {"/", "ChromeDriver cache root `/` is not a normalized non-root path"},
      {base / "a" / "..", "is not a normalized non-root path"},
      {base / ".." / "x", "is not a normalized non-root path"},
      {base / "link", "must not be a symlink"},
      {base / "link" / "a",
       "ChromeDriver cache ancestor `" + (base / "link").string() + "` is not a regular directory"},
      {base / "file", "ChromeDriver cache ancestor `" + (base / "file").string() + "` is not a regular directory"},
  };
  for (const auto& [path, text] : refused) {
    auto result = normalize_cache_root_path(path);
    ASSERT_FALSE(result) << path;
    EXPECT_NE(result.error().text().find(text), std::string::npos) << result.error().text();
  }
}

TEST(ChromeDriverCache, PrivateDirectories) {
  TempDir dir;
  const auto tree = dir.path() / "a" / "b" / "c";
  // With a umask of 0 a directory created with a wider mode would keep it, so the 0700 checks test
  // the code and not the mask of whoever runs the test.
  const auto old_mask = ::umask(0);
  ASSERT_TRUE(ensure_private_directory_tree(tree));
  ::umask(old_mask);
  // The intermediate levels are checked as well as the leaf, since they had to be created too.
  for (const auto& path : {dir.path() / "a", dir.path() / "a" / "b", tree}) EXPECT_EQ(cache_mode(path), 0700U) << path;

  fs::create_directory(dir.path() / "loose");
  // An existing directory that is too open is tightened and not refused: 0777 becomes 0700.
  fs::permissions(dir.path() / "loose", fs::perms::all);
  ASSERT_TRUE(ensure_private_directory(dir.path() / "loose"));
  EXPECT_EQ(cache_mode(dir.path() / "loose"), 0700U);

  // Giving a directory to another user needs root, hence the guard. The last check in the block
  // shows that the refused directory was not changed to 0700 on the way.
  if (::geteuid() == 0) {
    fs::create_directory(dir.path() / "theirs");
    ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
    auto refused = ensure_private_directory(dir.path() / "theirs");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("must be owned by the current user"), std::string::npos);
    EXPECT_NE(cache_mode(dir.path() / "theirs"), 0700U);
  }
  // The target is a private directory by now, so it is the link itself that is refused.
  fs::create_directory_symlink(dir.path() / "loose", dir.path() / "linked");
  EXPECT_FALSE(ensure_private_directory(dir.path() / "linked"));
}

TEST(ChromeDriverCache, VerifiedBinaries) {
  TempDir dir;
  // The literal is split after \x7f because a hex escape takes in all hex digits that follow, and
  // the E of ELF is one.
  const std::string bytes =
      "\x7f"
      "ELF pretend driver";
  const std::string pin = digest::sha256_hex(bytes);
  // Pins are compared without regard to letter case: the upper-case form is accepted here, and the
  // refusals below use the lower-case one.
  std::string upper = pin;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto good = dir.path() / "good";
  write_file(good, bytes);
  // Starts as 0600, without the execute bit; a successful verification also leaves the file at
  // 0700.
  fs::permissions(good, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(verify_chromedriver_binary(good, upper));
  EXPECT_EQ(cache_mode(good), 0700U);

  // Leads to the file that was just accepted, so neither its content nor its mode can be the
  // reason for the refusal.
  fs::create_symlink(good, dir.path() / "symlink");
  write_file(dir.path() / "linked", bytes);
  // The second name raises the link count to 2, which breaks the single-link rule although the
  // bytes match the pin.
  fs::create_hard_link(dir.path() / "linked", dir.path() / "linked2");
  write_file(dir.path() / "writable", bytes);
  fs::permissions(dir.path() / "writable", fs::perms::owner_all | fs::perms::group_write);
  write_file(dir.path() / "empty", "");
  write_file(dir.path() / "huge", "");
  // One byte above the limit. Resizing extends the file without the test having to write that much
  // data.
  fs::resize_file(dir.path() / "huge", kMaxChromeDriverBinaryBytes + 1);
  write_file(dir.path() / "changed", bytes + "!");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"symlink", "must be a regular non-symlink file"},
      {"linked", "must be current-user-owned, single-linked, and not group/world writable"},
      {"writable", "must be current-user-owned, single-linked, and not group/world writable"},
      {"empty", "has an unsafe size"},
      {"huge", "has an unsafe size"},
      {"changed", "failed SHA-256 verification"},
      {"missing", "failed to inspect ChromeDriver cache entry"},
  };
  for (const auto& [name, text] : refused) {
    auto result = verify_chromedriver_binary(dir.path() / name, pin);
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().text().find(text), std::string::npos) << name << ": " << result.error().text();
  }
  // A SHA-256 in hex has 64 digits, so xyz is refused as a pin before any comparison. A
  // well-formed pin that does not match gives the verification error below instead.
  EXPECT_EQ(verify_sha256(bytes, "xyz", "ChromeDriver archive").error().text(),
            "ChromeDriver archive SHA-256 pin is malformed");
  EXPECT_EQ(verify_sha256(bytes, std::string(64, '0'), "ChromeDriver binary").error().text(),
            "ChromeDriver binary failed SHA-256 verification");
}

TEST(ChromeDriverCache, PublicationNeverReplaces) {
  TempDir dir;
  const std::string bytes = "driver bytes";
  const std::string pin = digest::sha256_hex(bytes);
  const auto destination = dir.path() / "install" / "chromedriver";
  fs::create_directories(destination.parent_path());
  ASSERT_TRUE(publish_verified_binary(destination, bytes, pin));
  EXPECT_EQ(cache_mode(destination), 0700U);
  // create_directories made the parent with the default mode, so it is the publication that turned
  // it private.
  EXPECT_EQ(cache_mode(destination.parent_path()), 0700U);
  // Exactly one entry: no staging file is left beside the published binary.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1);

  // The same bytes and the same pin are still refused: an existing destination is an error even
  // when replacing it would change nothing.
  auto again = publish_verified_binary(destination, bytes, pin);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("appeared before publication"), std::string::npos);
  // Refused before any staging file exists.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(publish_verified_binary(dir.path() / "install" / "other", "other", pin).error().text(),
            "ChromeDriver binary failed SHA-256 verification");
  // The empty payload would fail the hash as well, but its size is what gets reported, so that
  // check comes first.
  EXPECT_EQ(publish_verified_binary(dir.path() / "install" / "other", "", pin).error().text(),
            "ChromeDriver binary payload has an unsafe size");
}

}  // namespace
}  // namespace velmora::webdriver
